// SPDX-License-Identifier: GPL-3.0-or-later
// Loading a master into the window, side by side with its yardstick in one run: from the drop to
// the master being in place, against `sox FILE -n` decoding the same file, taking turns; and the
// longest stall of the window's event loop during each load (a timer ticks every 5 ms; the longest
// gap between two ticks is the time the window could not repaint or take a click).
//
// Usage: build/bench-bin/load_bench FILE [PAIRS]   (default 5 pairs)
// Runs on Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise; sound goes nowhere.
// bench/load_bench.sh makes a 30-minute 16-bit stereo FLAC and runs this on it.

#include "app/main_window.h"
#include "quiet_services.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct LoadTiming
{
    double milliseconds = 0;
    double longestStall = 0;
};

// Drops `file` on a new window and waits until it is loaded.
LoadTiming timeLoad(const QString &file, const QString &folder, PrintedMessages &messages)
{
    SilentSound sound;
    NoDialog dialog;
    MainWindow window(MainWindowServices { sound, dialog, messages }, folder, folder);
    window.show();
    QCoreApplication::processEvents();

    QElapsedTimer sinceTick;
    double longestStall = 0;
    QTimer ticks;
    ticks.setInterval(5);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        longestStall = std::max(longestStall, sinceTick.nsecsElapsed() / 1e6);
        sinceTick.restart();
    });
    ticks.start();
    sinceTick.start();

    QElapsedTimer clock;
    clock.start();
    window.fdrop(file);
    // Sleeps until the next event (a tick at the latest), as the window's own event loop does.
    while (window.isLoading())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double milliseconds = clock.nsecsElapsed() / 1e6;
    longestStall = std::max(longestStall, sinceTick.nsecsElapsed() / 1e6);
    if (!window.hasMaster())
        messages.failed = true;
    return { milliseconds, longestStall };
}

double timeSox(const QString &file)
{
    QElapsedTimer clock;
    clock.start();
    QProcess sox;
    sox.start(QStringLiteral("sox"), { file, QStringLiteral("-n") });
    if (!sox.waitForFinished(-1) || sox.exitCode() != 0) {
        std::fprintf(stderr, "sox failed: %s\n", sox.readAllStandardError().constData());
        std::exit(1);
    }
    return clock.nsecsElapsed() / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [PAIRS]\n", argv[0]);
        return 2;
    }
    const QString file = QString::fromLocal8Bit(argv[1]);
    const int pairs = argc > 2 ? std::atoi(argv[2]) : 5;
    QTemporaryDir folder;
    PrintedMessages messages;

    std::vector<double> loads;
    std::vector<double> stalls;
    std::vector<double> soxes;
    for (int pair = 0; pair < pairs; ++pair) {
        const LoadTiming load = timeLoad(file, folder.path(), messages);
        if (messages.failed) {
            std::fprintf(stderr, "the load failed\n");
            return 1;
        }
        loads.push_back(load.milliseconds);
        stalls.push_back(load.longestStall);
        soxes.push_back(timeSox(file));
        std::printf("pair %d: load %.0f ms (longest stall %.1f ms), sox -n %.0f ms\n", pair + 1,
            load.milliseconds, load.longestStall, soxes.back());
    }
    const double load = median(loads);
    const double sox = median(soxes);
    std::printf("load: median %.0f ms; sox -n: median %.0f ms; ratio %.2f (target <= 1.3)\n", load,
        sox, load / sox);
    std::printf("longest event-loop stall: %.1f ms (target <= 50)\n",
        *std::max_element(stalls.begin(), stalls.end()));
    return 0;
}
