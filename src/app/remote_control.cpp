#include "app/remote_control.hpp"

#include "remote/status_report.hpp"
#include "ui/cards/controls_panel.hpp"
#include "ui/cards/profiles_panel.hpp"
#include "ui/run_controller.hpp"
#include "ui/window/app_ui.hpp"

#include <QApplication>
#include <QDialog>
#include <QPointer>

#include <functional>

namespace morvane {

namespace {

void log_request(AppUI& ui, remote::Verb verb, const QString& origin) {
    ui.controller().log(QStringLiteral("Remote %1 (%2)").arg(remote::verb_name(verb), origin), LogLevel::info);
}

bool refuse_unknown_profile(AppUI& ui, const remote::Request& request, const Reply& reply) {
    if (!request.profile || ui.controller().profiles().contains(*request.profile)) return false;
    reply({remote::Result::bad, QStringLiteral("Unknown profile: '%1'").arg(*request.profile)});
    return true;
}

void start(AppUI& ui, const remote::Request& request, const QString& origin, const Reply& reply) {
    // A dialog of the window waits for the user, and the code that opened it
    // goes on once it is closed: nothing may change under it. (The licence
    // viewer holds no such code.)
    QWidget* modal = QApplication::activeModalWidget();
    if (modal && modal != ui.controls().license_window()) {
        reply({remote::Result::refused, QStringLiteral("Morvane is waiting for an answer in one of its dialogs.")});
        return;
    }
    log_request(ui, request.verb, origin);
    QPointer<AppUI> alive(&ui);
    // During a run START refuses as it would (its summary and the engine's
    // warning) and no profile is picked.
    if (request.profile && !ui.controller().running()) ui.profiles().pick(*request.profile);
    if (!alive) return;
    // The requester hears START's outcome before any box that reports it
    // opens, so it never waits for the user; a failed save refuses.
    ui.controls().start_run(true, [reply](const StartOutcome& o) {
        reply(o.started() ? remote::Answer{remote::Result::ok, {}} : remote::Answer{remote::Result::refused, o.reason});
    });
}

}  // namespace

void bring_to_front(AppUI& ui) {
    if (ui.isMinimized()) ui.setWindowState((ui.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    ui.show();
    ui.raise();
    ui.activateWindow();
}

void carry_out(AppUI& ui, const remote::Request& request, const QString& origin, const Reply& reply) {
    switch (request.verb) {
    case remote::Verb::show:
        log_request(ui, request.verb, origin);
        bring_to_front(ui);
        reply({remote::Result::ok, {}});
        return;
    case remote::Verb::status:
        log_request(ui, request.verb, origin);
        reply({remote::Result::ok, (ui.controller().running() ? QStringLiteral("running ") : QStringLiteral("stopped ")) +
                                       ui.controller().active_profile()});
        return;
    case remote::Verb::report: {
        // Asked often by status bars: no log line.
        const RunController& c = ui.controller();
        const RunFigures f = c.figures();
        StatusReport r;
        r.state = f.running ? QStringLiteral("running") : QStringLiteral("stopped");
        r.profile = c.active_profile();
        r.presses = f.presses;
        r.not_delivered = f.not_delivered;
        r.runtime_seconds = f.runtime_seconds;
        r.way_in = QString::fromStdString(c.keyboard().way_in());
        r.reaches = QString::fromLatin1(reach_id(c.keyboard().reaches()));
        reply({remote::Result::ok, status_json(r)});
        return;
    }
    case remote::Verb::stop:
        log_request(ui, request.verb, origin);
        ui.controller().stop();  // nothing to stop is no failure
        reply({remote::Result::ok, {}});
        return;
    case remote::Verb::toggle:
        if (refuse_unknown_profile(ui, request, reply)) return;
        if (ui.controller().running()) {
            log_request(ui, request.verb, origin);
            ui.controller().stop();
            reply({remote::Result::ok, {}});
            return;
        }
        start(ui, request, origin, reply);
        return;
    case remote::Verb::start:
        if (refuse_unknown_profile(ui, request, reply)) return;
        start(ui, request, origin, reply);
        return;
    }
}

}  // namespace morvane
