// The program entry.

#include "app/dpi.hpp"
#include "app/running.hpp"
#include "app/window_system.hpp"
#include "app/launch.hpp"

// Sets up the process before launch() makes the application object, because Qt reads
// QT_QPA_PLATFORM at that point.
int main(int argc, char** argv) {
    morvane::mark_running();
    morvane::choose_window_system();
    return morvane::launch(argc, argv, [] { morvane::make_dpi_aware(); });
}
