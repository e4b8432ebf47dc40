#pragma once

// The pitch engine: master reader, master check and converter.
#include "master_check.h"
#include "master_reader.h"
#include "pitch_converter.h"
#include "result.h"
