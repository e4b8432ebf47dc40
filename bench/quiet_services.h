// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Services for a main window timed in a benchmark: sound that goes nowhere, a dialog that is
// always cancelled, and messages printed on stderr and remembered, so that a run can tell a
// failure from a figure.

#include "helpers/sound_service.h"
#include "helpers/window_services.h"

#include <cstdio>

class SilentSound : public helpers::SoundService
{
public:
    void play(const QString &, int) override { }
};

class NoDialog : public helpers::CommonDialog
{
protected:
    Choice choose(QWidget *, Mode, const QString &, const QStringList &) override { return {}; }
};

class PrintedMessages : public helpers::MessageBoxService
{
public:
    void message(QWidget *, const QString &text, const QString &) override
    {
        std::fprintf(stderr, "message: %s\n", qPrintable(text));
        failed = true;
    }
    // A benchmark asks nothing; a question is answered No and counts as a failure.
    bool ask(QWidget *, const QString &text, const QString &) override
    {
        std::fprintf(stderr, "question: %s\n", qPrintable(text));
        failed = true;
        return false;
    }
    bool failed = false;
};
