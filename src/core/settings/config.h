#pragma once

// The settings in one include: where the data lives, the settings record and
// its rules, and the settings file. Include the part you need where you can.
#include "core/install/app_data.h"
#include "core/settings/settings_file.h"
#include "core/settings/settings_model.h"
