// SPDX-License-Identifier: GPL-3.0-or-later
// How long the main window's event loop stalls during a Change on a large master, with the
// conversion on the window's thread (as small masters run) and on the worker (as large ones run),
// side by side in one run. A timer ticks every 10 ms; the longest gap between two ticks from the
// click to the end of the Change is the time the window could not repaint or take a click.
//
// Usage: build/bench-bin/change_bench [MEGABYTES [V [RUNS]]]   (default 100 MB, v = -150, 3 runs)
// Runs on Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise; sound requests go nowhere.

#include "app/main_window.h"
#include "quiet_services.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

namespace {

// An 8-bit mono 22050 Hz master of `count` samples: a canonical 44-byte header, then a sawtooth.
bool writeMaster(const QString &path, qint64 count)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const auto le32 = [](quint32 value) {
        QByteArray bytes;
        for (int shift = 0; shift < 32; shift += 8)
            bytes.append(static_cast<char>((value >> shift) & 0xff));
        return bytes;
    };
    const auto size = static_cast<quint32>(count);
    QByteArray header = "RIFF" + le32(36 + size) + "WAVEfmt " + le32(16);
    header += QByteArray("\x01\x00\x01\x00", 4) + le32(22050) + le32(22050);
    header += QByteArray("\x01\x00\x08\x00", 4) + "data" + le32(size);
    if (file.write(header) != header.size())
        return false;
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 written = 0; written < count; written += block.size()) {
        for (int i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(((written + i) * 7) & 0xff);
        const qint64 part = std::min<qint64>(block.size(), count - written);
        if (file.write(block.constData(), part) != part)
            return false;
    }
    return true;
}

struct Run
{
    qint64 totalMs = 0;
    qint64 longestStallMs = 0;
};

Run runChange(MainWindow &window)
{
    QEventLoop loop;
    QElapsedTimer clock;
    qint64 lastTick = 0;
    qint64 longest = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longest = std::max(longest, now - lastTick);
        lastTick = now;
    });
    bool finished = false;
    const QMetaObject::Connection done =
        QObject::connect(&window, &MainWindow::changeFinished, [&] {
            finished = true;
            loop.quit();
        });
    ticker.start(10);
    clock.start();
    window.findChild<QPushButton *>(QStringLiteral("Command1"))->click();
    if (!finished)
        loop.exec();
    const qint64 total = clock.elapsed();
    longest = std::max(longest, total - lastTick);
    QObject::disconnect(done);
    return { total, longest };
}

qint64 median(std::vector<qint64> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const qint64 megabytes = argc > 1 ? std::atoll(argv[1]) : 100;
    const int v = argc > 2 ? std::atoi(argv[2]) : -150;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 3;

    QTemporaryDir dir;
    const QString master = QDir(dir.path()).filePath(QStringLiteral("master.wav"));
    if (!dir.isValid() || !writeMaster(master, megabytes * 1000 * 1000)) {
        std::fprintf(stderr, "cannot write the master in %s\n", qPrintable(dir.path()));
        return 1;
    }
    SilentSound sound;
    NoDialog dialog;
    PrintedMessages messages;
    MainWindow window({ sound, dialog, messages }, dir.path(), dir.path());
    window.show();
    window.fdrop(master);
    if (!window.hasMaster())
        return 1;
    window.findChild<QScrollBar *>(QStringLiteral("pitchc"))->setValue(v);

    std::printf("Change on a %lld MB master at v = %d, medians of %d runs\n", megabytes, v, runs);
    std::printf("%-24s %12s %22s\n", "conversion on", "Change (ms)", "longest stall (ms)");
    struct Mode
    {
        const char *name;
        std::size_t backgroundBytes;
    };
    for (const Mode mode :
        { Mode { "the window's thread", std::numeric_limits<std::size_t>::max() },
            Mode { "the worker", 0 } }) {
        window.setBackgroundChangeBytes(mode.backgroundBytes);
        std::vector<qint64> totals;
        std::vector<qint64> stalls;
        for (int i = 0; i < runs; ++i) {
            const Run run = runChange(window);
            totals.push_back(run.totalMs);
            stalls.push_back(run.longestStallMs);
        }
        std::printf("%-24s %12lld %22lld\n", mode.name, median(totals), median(stalls));
    }
    return 0;
}
