// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The settings and system helpers other folders use: folders and shell (library helpers), and
// the settings file and window placement, the registry helpers (with their store) and the network
// settings kept there (library settings_helpers). The settings helpers belong to the program's
// general module, for the programs built on it; this program calls none of them, and only names
// its settings file in helpers::inifile at start-up.

#include "helpers/folder_helpers.h"
#include "settings/network_settings.h"
#include "settings/registry_helpers.h"
#include "settings/settings_file.h"
#include "settings/window_placement.h"
