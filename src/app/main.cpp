// The program entry.

#include "app/dpi.hpp"
#include "ui/launch.hpp"

int main(int argc, char** argv) {
    return morvane::launch(argc, argv, [] { morvane::make_dpi_aware(); });
}
