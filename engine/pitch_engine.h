// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The pitch engine: master reader, master check, converter and work file.
#include "master_check.h"
#include "master_reader.h"
#include "pitch_converter.h"
#include "result.h"
#include "work_file.h"
#include "work_progress.h"
