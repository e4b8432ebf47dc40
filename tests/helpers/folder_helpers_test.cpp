// SPDX-License-Identifier: GPL-3.0-or-later
#include "helpers/folder_helpers.h"
#include "qt_printers.h"

#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QProcess>
#include <QUrl>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

// Tests the folder and text helpers against the running system and against fixed expectations.
// Path, user-name and truncation cases are kept in tables, and each row is named with SCOPED_TRACE
// so that a failure shows which row broke. The opening test is checked by capturing file URLs
// through a desktop URL handler rather than letting the desktop act on them.
struct SeparatorCase
{
    const char *name;
    QString reported;
    QString expected;
};

TEST(FolderHelpers, AppendsTheSeparatorOnlyWhenMissing)
{
    // Qt reports folders with "/" on every system, so a Windows drive root reads "C:/".
    const SeparatorCase cases[] = {
        { "plain folder", QStringLiteral("/opt/tonvare"), QStringLiteral("/opt/tonvare/") },
        { "root", QStringLiteral("/"), QStringLiteral("/") },
        { "folder already ending in separator", QStringLiteral("/opt/tonvare/"),
            QStringLiteral("/opt/tonvare/") },
        { "drive folder", QStringLiteral("C:/Tools"), QStringLiteral("C:/Tools/") },
        { "drive root", QStringLiteral("C:/"), QStringLiteral("C:/") },
        { "empty report", QString(), QStringLiteral("/") },
    };
    // The empty row shows that a missing report becomes "/" rather than staying empty.
    for (const SeparatorCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(helpers::withTrailingSeparator(c.reported), c.expected);
    }
}

TEST(FolderHelpers, AppPathIsTheRunningProgramsFolder)
{
    // On Linux, /proc/self/exe is a link to the running executable, so its target is the program
    // file whose folder apppath should report with a trailing "/".
    const QString program = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    ASSERT_FALSE(program.isEmpty());
    EXPECT_EQ(helpers::apppath(), QFileInfo(program).absolutePath() + QLatin1Char('/'));
}

TEST(FolderHelpers, SystemFoldersAreSharedDataAndLibraries)
{
    EXPECT_EQ(helpers::windir(), QStringLiteral("/usr/share"));
    EXPECT_EQ(helpers::sysdir(), QStringLiteral("/usr/lib"));
}

TEST(FolderHelpers, UserNameIsTheEffectiveLoginName)
{
    QProcess id;
    id.start(QStringLiteral("id"), { QStringLiteral("-un") });
    // Fails rather than waiting forever if `id` does not start or takes more than ten seconds.
    ASSERT_TRUE(id.waitForFinished(10000));
    const QString expected = QString::fromLocal8Bit(id.readAllStandardOutput()).trimmed();
    ASSERT_FALSE(expected.isEmpty());
    EXPECT_EQ(helpers::usrname(), expected);
}

struct CutCase
{
    const char *name;
    QString text;
    QString expected;
};

TEST(FolderHelpers, AnswersKeepAtMost255Characters)
{
    const QString emoji = QStringLiteral("\U0001F600");
    // Cuts count UTF-16 units, and the emoji takes two. For example, 254 'd' plus the emoji is 256
    // units, and keeping 255 would split the pair, so both halves go, leaving 254. With 253 'e',
    // the pair ends at unit 255 and is kept, and only 'f' goes.
    const CutCase cases[] = {
        { "empty", QString(), QString() },
        { "255 kept", QString(255, QLatin1Char('a')), QString(255, QLatin1Char('a')) },
        { "256 cut", QString(256, QLatin1Char('b')), QString(255, QLatin1Char('b')) },
        { "300 cut", QString(300, QLatin1Char('c')), QString(255, QLatin1Char('c')) },
        { "pair across the limit dropped whole", QString(254, QLatin1Char('d')) + emoji,
            QString(254, QLatin1Char('d')) },
        { "pair inside the limit kept", QString(253, QLatin1Char('e')) + emoji + QLatin1Char('f'),
            QString(253, QLatin1Char('e')) + emoji },
    };
    for (const CutCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(helpers::cutToHelperCapacity(c.text), c.expected);
    }
}

// Takes the desktop's file URL requests instead of the desktop, so nothing is opened.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    // Each URL passed to openUrl, in order, cleared before every target.
    QList<QUrl> requests;

public slots:
    void openUrl(const QUrl &url) { requests.append(url); }
};

TEST(FolderHelpers, ShopenHandsTheTargetToTheDesktopAsAFileUrl)
{
    UrlCatcher catcher;
    // From here on, QDesktopServices::openUrl calls for the "file" scheme reach catcher.openUrl
    // instead of the desktop.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "openUrl");
    QWidget window;
    // Spaces, quotes, shell operators, '%', '#' and '?' would change meaning in a shell command or
    // an unencoded URL. Each must come back from toLocalFile unchanged.
    const QString targets[] = {
        QStringLiteral("/tmp/saved sounds"),
        QStringLiteral("/tmp/it's \"here\""),
        QStringLiteral("/tmp/a;touch /tmp/tonvare-shopen-ran;b"),
        QStringLiteral("/tmp/$(touch x)`y`&z|w"),
        QStringLiteral("/tmp/100% #1?"),
    };
    for (const QString &target : targets) {
        SCOPED_TRACE(target.toStdString());
        catcher.requests.clear();
        helpers::shopen(&window, target);
        // Exactly one request per call, so no target is split or repeated.
        ASSERT_EQ(catcher.requests.size(), 1);
        EXPECT_EQ(catcher.requests.front().scheme(), QStringLiteral("file"));
        EXPECT_EQ(catcher.requests.front().toLocalFile(), target);
    }
    // Removed so that later tests do not route file URLs to this stack object.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

} // namespace

#include "folder_helpers_test.moc"
