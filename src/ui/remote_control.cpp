#include "remote_control.hpp"
#include "storage/profile_store.hpp"

#include "app_ui.hpp"

#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QPointer>

#include <algorithm>
#include <functional>

namespace morvane {

namespace {

// START reports a failure in a message box, whose own event loop holds the
// window until the user closes it. The requester must not wait for that:
// this answers it as soon as the first box shows.
class FirstBox : public QObject {
public:
    explicit FirstBox(std::function<void(const QMessageBox&)> on_box) : _on_box(std::move(on_box)) {
        qApp->installEventFilter(this);
    }
    ~FirstBox() override { qApp->removeEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && _on_box) {
            if (auto* box = qobject_cast<QMessageBox*>(watched)) {
                auto call = std::move(_on_box);
                _on_box = nullptr;
                call(*box);
            }
        }
        return false;
    }

private:
    std::function<void(const QMessageBox&)> _on_box;
};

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
    if (running(ui)) {
        // As START would: its settings summary and the engine's warning.
        ui.on_start();
        reply({remote::Result::refused, QStringLiteral("Engine already running")});
        return;
    }
    QPointer<AppUI> alive(&ui);
    FirstBox watch([&ui, reply](const QMessageBox& box) {
        if (box.windowTitle() == QLatin1String("Start failed")) {
            reply({remote::Result::refused, box.text()});
            return;
        }
        // A save that fails for the form's own fault fails START alike.
        try {
            ui._collect_profile_from_ui(ui.active_profile_name.get());
        } catch (const ValidationError& e) {
            reply({remote::Result::refused, QString::fromUtf8(e.what())});
            return;
        } catch (const std::exception&) {
        }
        reply({remote::Result::ok, box.windowTitle() + QStringLiteral(": ") + box.text()});
    });
    if (request.profile) {
        ui.active_profile_name.set(*request.profile);
        ui.on_profile_selected();
    }
    if (!alive) return;
    ui.on_start();
    if (!alive) return;
    if (running(ui)) {
        reply({remote::Result::ok, {}});
    } else {
        reply({remote::Result::refused, QStringLiteral("The run did not start; the window's log says why.")});
    }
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
