#pragma once

// The settings and system helpers other folders use: folders and shell, the settings file and
// window placement, the registry store and the network settings kept in it.

#include "helpers/folder_helpers.h"
#include "helpers/network_settings.h"
#include "helpers/profile_file.h"
#include "helpers/registry_helpers.h"
#include "helpers/registry_store.h"
#include "helpers/settings_file.h"
#include "helpers/window_placement.h"
