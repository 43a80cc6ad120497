#pragma once
// The main window with all of its parts, as the window tests reach them:
// the shell, its cards and the controller they act through.

#include "ui/cards/controls_panel.hpp"
#include "ui/cards/header_bar.hpp"
#include "ui/cards/log_panel.hpp"
#include "ui/cards/profiles_panel.hpp"
#include "ui/cards/settings_form.hpp"
#include "ui/run_controller.hpp"
#include "ui/window/app_ui.hpp"
