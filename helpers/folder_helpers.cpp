// SPDX-License-Identifier: GPL-3.0-or-later
#include "helpers/folder_helpers.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QUrl>

#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace helpers {

QString apppath()
{
    return withTrailingSeparator(QCoreApplication::applicationDirPath());
}

QString withTrailingSeparator(const QString &reportedFolder)
{
    if (reportedFolder.endsWith(QLatin1Char('/')))
        return reportedFolder;
    return reportedFolder + QLatin1Char('/');
}

QString windir()
{
    return cutToHelperCapacity(QStringLiteral("/usr/share"));
}

QString sysdir()
{
    return cutToHelperCapacity(QStringLiteral("/usr/lib"));
}

QString usrname()
{
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system sets no limit, so 16384 bytes are used then for the strings
    // getpwuid_r stores.
    std::vector<char> scratch(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry {};
    passwd *found = nullptr;
    // A failed lookup and a missing entry both give the empty text.
    if (getpwuid_r(geteuid(), &entry, scratch.data(), scratch.size(), &found) != 0 || !found
        || !found->pw_name)
        return QString();
    // The name is decoded in the locale's 8-bit encoding before it is cut.
    return cutToHelperCapacity(QString::fromLocal8Bit(found->pw_name));
}

QString cutToHelperCapacity(const QString &text)
{
    if (text.size() <= helperTextCapacity)
        return text;
    int length = helperTextCapacity;
    // Example: with 300 characters whose 255th UTF-16 unit starts a surrogate pair, length drops
    // to 254, so the pair is dropped whole rather than split.
    if (text.at(length - 1).isHighSurrogate())
        --length;
    return text.left(length);
}

void shopen(QWidget *window, const QString &target)
{
    Q_UNUSED(window);
    // Quiet by design: the caller has nothing to do when the desktop cannot open the target.
    QDesktopServices::openUrl(QUrl::fromLocalFile(target));
}

} // namespace helpers
