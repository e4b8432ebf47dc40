#pragma once

// The settings and system helpers other folders use: folders and shell, the settings file and
// window placement, the registry helpers (with their store) and the network settings kept there.

#include "helpers/folder_helpers.h"
#include "helpers/network_settings.h"
#include "helpers/registry_helpers.h"
#include "helpers/settings_file.h"
#include "helpers/window_placement.h"
