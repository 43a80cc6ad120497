#include "app/launch.hpp"

#include "app/app_main.hpp"
#include "app/command_line.hpp"
#include "app/exit_requests.hpp"
#include "app/orderly_close.hpp"
#include "app/remote_control.hpp"
#include "remote/single_instance.hpp"
#include "remote/status_report.hpp"
#include "storage/profile_store.hpp"
#include "ui/run_controller.hpp"
#include "ui/window/app_ui.hpp"
#include "ui/window/message_box.hpp"
#include "ui/window/theme.hpp"

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>

namespace morvane {

namespace {

// Exit codes of the command-line requests.
constexpr int kDone = 0;
constexpr int kRefused = 1;
constexpr int kBadUsage = 2;
constexpr int kUnreachable = 3;

// A starting window may take a moment before it listens; its answer may not.
constexpr int kConnectMs = 3000;
constexpr int kAnswerMs = 1000;
// One try at connecting, before the lock is looked at again.
constexpr int kTryMs = 250;

// Our own text, as it is (the help).
void print_raw(const QString& text) {
    std::fputs((text + u'\n').toLocal8Bit().constData(), stdout);
    std::fflush(stdout);
}

// Every line that may hold text from outside goes through terminal_safe.
void print_out(const QString& text) { print_raw(terminal_safe(text)); }

void print_err(const QString& text) {
    std::fputs((QStringLiteral("morvane: ") + terminal_safe(text) + u'\n').toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
}

const char* const kExitCodes =
    "Exit codes:\n"
    "  0  done\n"
    "  1  the request was refused (the reason goes to standard error)\n"
    "  2  bad usage or an unknown profile\n"
    "  3  no Morvane could be reached or started\n";

// What the command line asks for: nothing (open the window), or a request
// for the window of this settings folder.
struct Command {
    std::optional<remote::Request> request;
    std::optional<int> exit_now;  // --help, --version, bad usage
};

Command parse_command_line(int argc, char** argv) {
    QStringList args = command_line_arguments(argc, argv);
    if (args.isEmpty()) args << QStringLiteral("morvane");

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Presses keyboard keys at intervals. Without options, opens the window; with one of\n"
                       "--start, --stop, --toggle and --status, asks the window running for this user's\n"
                       "settings folder to act, as its buttons do (--start opens one when none runs)."));
    const QCommandLineOption help_opt({QStringLiteral("h"), QStringLiteral("help")},
                                      QStringLiteral("Show this help and exit."));
    const QCommandLineOption version_opt({QStringLiteral("v"), QStringLiteral("version")},
                                         QStringLiteral("Show the version and exit."));
    const QCommandLineOption start_opt(QStringLiteral("start"),
                                       QStringLiteral("Start the active profile, as START does; opens Morvane first "
                                                      "when it does not run."));
    const QCommandLineOption stop_opt(QStringLiteral("stop"), QStringLiteral("Stop the run, as STOP does."));
    const QCommandLineOption toggle_opt(QStringLiteral("toggle"),
                                        QStringLiteral("--start when stopped, --stop when running."));
    const QCommandLineOption status_opt(QStringLiteral("status"),
                                        QStringLiteral("Print 'running <profile>', 'stopped <profile>' or 'not "
                                                       "running'; changes nothing."));
    const QCommandLineOption json_opt(QStringLiteral("json"),
                                      QStringLiteral("With --status: print one JSON object (state, profile, presses, "
                                                     "not_delivered, runtime_seconds, way_in, reaches)."));
    const QCommandLineOption profile_opt(QStringLiteral("profile"),
                                         QStringLiteral("With --start or --toggle: pick this profile first."),
                                         QStringLiteral("NAME"));
    parser.addOptions({help_opt, version_opt, start_opt, stop_opt, toggle_opt, status_opt, json_opt, profile_opt});

    const QString usage_hint = QStringLiteral("Try 'morvane --help'.");
    if (!parser.parse(args)) {
        print_err(parser.errorText() + u' ' + usage_hint);
        return {{}, kBadUsage};
    }
    if (parser.isSet(help_opt)) {
        // Without an application object (none exists yet) Qt cannot name
        // the program in its usage line and puts a placeholder there.
        QString help = parser.helpText();
        const QString program = terminal_safe(QFileInfo(args.front()).fileName());
        help.replace(QStringLiteral("<executable_name>"), program.isEmpty() ? QStringLiteral("morvane") : program);
        print_raw(help + u'\n' + QString::fromLatin1(kExitCodes));
        return {{}, kDone};
    }
    if (parser.isSet(version_opt)) {
        print_out(QStringLiteral("morvane ") + QStringLiteral(MORVANE_VERSION));
        return {{}, kDone};
    }
    if (!parser.positionalArguments().isEmpty()) {
        print_err(QStringLiteral("Unexpected argument '%1'. %2").arg(parser.positionalArguments().front(), usage_hint));
        return {{}, kBadUsage};
    }

    std::optional<remote::Verb> verb;
    int actions = 0;
    for (const auto& [opt, v] : {std::pair{&start_opt, remote::Verb::start}, std::pair{&stop_opt, remote::Verb::stop},
                                 std::pair{&toggle_opt, remote::Verb::toggle},
                                 std::pair{&status_opt, remote::Verb::status}}) {
        if (parser.isSet(*opt)) {
            verb = v;
            ++actions;
        }
    }
    if (actions > 1) {
        print_err(QStringLiteral("Give one of --start, --stop, --toggle and --status. ") + usage_hint);
        return {{}, kBadUsage};
    }
    if (parser.isSet(json_opt)) {
        if (verb != remote::Verb::status) {
            print_err(QStringLiteral("--json goes with --status. ") + usage_hint);
            return {{}, kBadUsage};
        }
        verb = remote::Verb::report;
    }
    if (parser.isSet(profile_opt)) {
        if (!verb || (*verb != remote::Verb::start && *verb != remote::Verb::toggle)) {
            print_err(QStringLiteral("--profile goes with --start or --toggle. ") + usage_hint);
            return {{}, kBadUsage};
        }
        const QString name = parser.value(profile_opt);
        if (name.isEmpty()) {
            print_err(QStringLiteral("--profile needs a profile name. ") + usage_hint);
            return {{}, kBadUsage};
        }
        if (remote::format_request({*verb, name}).size() > remote::kMaxLineBytes) {
            print_err(QStringLiteral("The profile name is too long."));
            return {{}, kBadUsage};
        }
        return {remote::Request{*verb, name}, {}};
    }
    if (verb) return {remote::Request{*verb, {}}, {}};
    return {};
}

// The settings folder, created if need be; nothing when it cannot be had
// (the window then says why, as it always did).
std::optional<QString> settings_folder(QString* error) {
    try {
        return QString::fromStdString(get_app_dir());
    } catch (const std::exception& e) {
        *error = QString::fromUtf8(e.what());
        return std::nullopt;
    }
}

QString not_reachable_text(const QString& folder, const ClientOutcome& outcome) {
    if (outcome.kind == ClientOutcome::Kind::no_answer)
        return QStringLiteral("Morvane is running for the settings folder '%1' but did not answer within a second.")
            .arg(folder);
    return QStringLiteral("Morvane is already running for the settings folder '%1', but it cannot be reached (%2).")
        .arg(folder, outcome.detail);
}

// What --status and --status --json say when no window answers.
void print_not_running(const remote::Request& request) {
    if (request.verb == remote::Verb::status) print_out(QStringLiteral("not running"));
    if (request.verb == remote::Verb::report) print_out(status_json({QStringLiteral("not running"), {}, 0, 0, 0, {}, {}}));
}

// Asks the window that holds the folder's lock. Another window may hold the
// folder, or be just starting, or be just gone (or a command-line request
// may hold the lock for a moment), so while nobody listens the lock is tried
// again, and the socket the holder recorded is read anew. A lock that names
// no process and whose socket nobody answers is stale and taken over. Gives
// what the holder answered (or why it could not be reached), or nothing
// when this process holds the lock now.
std::optional<ClientOutcome> ask_holder(std::optional<InstanceLock>& lock, const QString& folder,
                                        const remote::Request& request) {
    const QDeadlineTimer deadline(kConnectMs);
    while (lock->state() == InstanceLock::State::other) {
        const InstanceLock& holder = *lock;
        const ClientOutcome outcome =
            send_request([&holder](QString* why) { return holder.socket_name(why); }, request, kTryMs, kAnswerMs);
        if (outcome.kind != ClientOutcome::Kind::unreachable) return outcome;
        if (lock->take_stale()) break;
        if (deadline.hasExpired()) return outcome;
        lock.emplace(folder);
    }
    return std::nullopt;
}

// What a command-line client makes of the window's answer.
int report_answer(const remote::Request& request, const remote::Answer& answer) {
    switch (answer.result) {
    case remote::Result::ok:
        if (request.verb == remote::Verb::status || request.verb == remote::Verb::report) {
            print_out(answer.text);
        } else if (!answer.text.isEmpty()) {
            print_err(answer.text);
        }
        return kDone;
    case remote::Result::refused:
        print_err(answer.text);
        return kRefused;
    case remote::Result::bad:
        print_err(answer.text);
        return kBadUsage;
    }
    return kUnreachable;
}

// The store made on a thread of its own; nothing when the path cannot be
// had (the window then makes the store itself, and says why it cannot).
StoreLoad read_store_aside() {
    try {
        return launch_store_load();
    } catch (const std::exception&) {
        return {};
    }
}

// The window of this settings folder, with the exit requests routed and the
// remote requests served; `first_request` is carried out once it shows.
int run_window(QApplication& app, const KeyboardFacility& keyboard, const InstanceLock* lock,
               std::optional<remote::Request> first_request, StoreLoad store = {}) {
    // Without a settings folder the window makes the store itself, and says
    // why it cannot. With one, this process is the one that may read and
    // write the file now: it is read while the window is built.
    if (lock && !store.valid()) store = read_store_aside();
    return run_main_window(app, keyboard, [&](AppUI& window) -> std::optional<int> {
        QPointer<AppUI> w(&window);
        if (first_request && first_request->profile) {
            if (!window.controller().profiles().contains(*first_request->profile)) {
                print_err(QStringLiteral("Unknown profile: '%1'").arg(*first_request->profile));
                return kBadUsage;
            }
        }
        route_exit_requests(
            &window, [w] { close_orderly(w); },
            [w] {
                if (w) w->controller().shutdown();
            });
        if (lock) {
            QString why;
            const bool first = lock->state() == InstanceLock::State::first;
            // Only the lock's holder names the socket anew; a window that
            // could take no lock at all (a read-only folder on Windows)
            // listens where it may.
            const QString name =
                instance_socket_name(lock->folder(), first ? SocketUse::serve : SocketUse::reach, &why);
            auto* server = new RemoteServer(
                name, first,
                [w](const remote::Request& r, const Reply& reply) {
                    if (!w) return;
                    const QString origin =
                        r.verb == remote::Verb::show ? QStringLiteral("second start") : QStringLiteral("command line");
                    carry_out(*w, r, origin, reply);
                },
                &window);
            if (server->listening()) {
                lock->record_socket(name);
            } else {
                window.controller().log(
                    QStringLiteral("Remote control is off: %1").arg(why.isEmpty() ? server->error() : why),
                    LogLevel::warning);
            }
        }
        if (first_request) {
            const remote::Request r = *first_request;
            QTimer::singleShot(0, &window, [w, r] {
                if (!w) return;
                carry_out(*w, r, QStringLiteral("command line"), [r](const remote::Answer& a) {
                    if (a.result != remote::Result::ok || r.verb == remote::Verb::status) report_answer(r, a);
                });
            });
        }
        return std::nullopt;
    }, std::move(store));
}

}  // namespace

QString terminal_safe(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool control = u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0);
        if (!control) {
            out += c;
        } else if (u == u'\n') {
            out += QLatin1String("\\n");
        } else if (u == u'\t') {
            out += QLatin1String("\\t");
        } else if (u == u'\r') {
            out += QLatin1String("\\r");
        } else if (u < 0x80) {
            out += QStringLiteral("\\x%1").arg(unsigned(u), 2, 16, QLatin1Char('0'));
        } else {
            out += QStringLiteral("\\u%1").arg(unsigned(u), 4, 16, QLatin1Char('0'));
        }
    }
    return out;
}

int launch(int argc, char** argv, void (*prepare_display)()) {
    QCoreApplication::setApplicationName(QStringLiteral("morvane"));
    QCoreApplication::setApplicationVersion(QStringLiteral(MORVANE_VERSION));
    const Command command = parse_command_line(argc, argv);
    if (command.exit_now) return *command.exit_now;

    // Only the program name goes to Qt: no argument of Qt's own changes
    // what it does.
    int qt_argc = argc > 0 ? 1 : 0;
    char* qt_argv[] = {argc > 0 ? argv[0] : nullptr, nullptr};

    QString folder_error;
    const std::optional<QString> folder = settings_folder(&folder_error);

    if (command.request) {
        const remote::Request& request = *command.request;
        if (!folder) {
            print_err(folder_error);
            return kUnreachable;
        }
        std::optional<InstanceLock> lock(std::in_place, *folder);
        if (lock->state() == InstanceLock::State::other) {
            // Another window holds the folder: ask it, without a display.
            std::optional<ClientOutcome> outcome;
            {
                QCoreApplication core(qt_argc, qt_argv);
                outcome = ask_holder(lock, *folder, request);
            }
            if (outcome) {
                if (outcome->kind == ClientOutcome::Kind::answered) return report_answer(request, outcome->answer);
                print_err(not_reachable_text(*folder, *outcome));
                print_not_running(request);
                return kUnreachable;
            }
        }
        // None runs here.
        if (request.verb == remote::Verb::status || request.verb == remote::Verb::report) {
            print_not_running(request);
            return kUnreachable;
        }
        if (request.verb == remote::Verb::stop) return kDone;
        // --start and --toggle open the window and start in it.
        const KeyboardFacility& keyboard = system_keyboard();
        QApplication app(qt_argc, qt_argv);
        if (prepare_display) prepare_display();
        setup_application(app);
        return run_window(app, keyboard, &*lock, request);
    }

    // A plain start. Before anything else: the X11 keyboard turns on Xlib's
    // thread support, which must happen before Qt opens its display.
    const KeyboardFacility& keyboard = system_keyboard();
    // The lock before the display: when no other window holds the folder,
    // the settings file is read while the toolkit and the window start.
    std::optional<InstanceLock> lock;
    StoreLoad store;
    if (folder) {
        lock.emplace(*folder);
        if (lock->state() != InstanceLock::State::other) store = read_store_aside();
    }
    QApplication app(qt_argc, qt_argv);
    if (prepare_display) prepare_display();
    setup_application(app);
    if (!folder) return run_window(app, keyboard, nullptr, std::nullopt);  // the window reports the folder error

    if (lock->state() == InstanceLock::State::other) {
        const std::optional<ClientOutcome> outcome = ask_holder(lock, *folder, {remote::Verb::show, {}});
        if (outcome) {
            if (outcome->kind == ClientOutcome::Kind::answered && outcome->answer.result == remote::Result::ok)
                return kDone;
            const QString text = not_reachable_text(*folder, *outcome);
            print_err(text);
            show_message(nullptr, QMessageBox::Warning, QStringLiteral("Morvane is already running"), text);
            return kRefused;
        }
    }
    return run_window(app, keyboard, &*lock, std::nullopt, std::move(store));
}

}  // namespace morvane
