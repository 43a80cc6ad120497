#include "app/remote_control.hpp"
#include "storage/profile_store.hpp"

#include "ui/window/app_ui.hpp"
#include "ui/status_report.hpp"

#include <QApplication>
#include <QDialog>
#include <QPointer>

#include <algorithm>
#include <functional>

namespace morvane {

namespace {

bool running(const AppUI& ui) { return ui.engine && ui.engine->is_running(); }

QString active_name(const AppUI& ui) { return QString::fromStdString(ui.store->get_active_name()); }

void log_request(AppUI& ui, remote::Verb verb, const QString& origin) {
    ui.append_log(QStringLiteral("Remote %1 (%2)").arg(remote::verb_name(verb), origin), QStringLiteral("info"));
}

bool refuse_unknown_profile(AppUI& ui, const remote::Request& request, const Reply& reply) {
    if (!request.profile) return false;
    const auto names = ui.store->list_profiles();
    if (std::find(names.begin(), names.end(), request.profile->toStdString()) != names.end()) return false;
    reply({remote::Result::bad, QStringLiteral("Unknown profile: '%1'").arg(*request.profile)});
    return true;
}

void start(AppUI& ui, const remote::Request& request, const QString& origin, const Reply& reply) {
    // A dialog of the window waits for the user, and the code that opened it
    // goes on once it is closed: nothing may change under it. (The licence
    // viewer holds no such code.)
    QWidget* modal = QApplication::activeModalWidget();
    if (modal && modal != ui.license_window) {
        reply({remote::Result::refused, QStringLiteral("Morvane is waiting for an answer in one of its dialogs.")});
        return;
    }
    log_request(ui, request.verb, origin);
    QPointer<AppUI> alive(&ui);
    // During a run START refuses as it would (its summary and the engine's
    // warning) and no profile is picked.
    if (request.profile && !running(ui)) {
        ui.active_profile_name.set(*request.profile);
        ui.on_profile_selected();
    }
    if (!alive) return;
    // The requester hears START's outcome before any box that reports it
    // opens, so it never waits for the user; a failed save refuses.
    ui.start_run(true, [reply](const StartOutcome& o) {
        reply(o.started ? remote::Answer{remote::Result::ok, {}} : remote::Answer{remote::Result::refused, o.reason});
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
        reply({remote::Result::ok,
               (running(ui) ? QStringLiteral("running ") : QStringLiteral("stopped ")) + active_name(ui)});
        return;
    case remote::Verb::report: {
        // Asked often by status bars: no log line.
        const bool run = running(ui);
        StatusReport r;
        r.state = run ? QStringLiteral("running") : QStringLiteral("stopped");
        r.profile = active_name(ui);
        // The worker's counters are read as they are now; the runtime of a
        // finished run is the one it last reported.
        r.presses = run ? ui.engine->_presses() : ui.last_presses;
        r.not_delivered = ui.engine->not_delivered();
        r.runtime_seconds = run ? ui.engine->_runtime_seconds() : ui.last_runtime_sec;
        const KeyboardFacility& kb = ui.engine->keyboard();
        r.way_in = QString::fromStdString(kb.way_in());
        r.reaches = QString::fromLatin1(reach_id(kb.reaches()));
        reply({remote::Result::ok, status_json(r)});
        return;
    }
    case remote::Verb::stop:
        log_request(ui, request.verb, origin);
        if (running(ui)) ui.on_stop();
        reply({remote::Result::ok, {}});
        return;
    case remote::Verb::toggle:
        if (refuse_unknown_profile(ui, request, reply)) return;
        if (running(ui)) {
            log_request(ui, request.verb, origin);
            ui.on_stop();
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
