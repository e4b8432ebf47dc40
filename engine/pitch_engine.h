// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The pitch engine, C++ and POSIX only: the 8-bit master's reader, check and byte-exact converter
// (fconv, single-precision factor), the double-precision tape rule for masters of any format, the
// in-memory sound that loaded masters become, the live preview's stream, the work file, the safe
// file writer and the results and progress every part reports through.
#include "atomic_file.h"
#include "input_file.h"
#include "master_check.h"
#include "master_reader.h"
#include "pitch_converter.h"
#include "preview_stream.h"
#include "result.h"
#include "sound_samples.h"
#include "tape_rule.h"
#include "work_file.h"
#include "work_progress.h"
