#pragma once

#include "core/update/update.h"

namespace corvane::app {

// One offered release from the update manifest.
using UpdateInfo = corvane::update::UpdateInfo;

}  // namespace corvane::app
