// SPDX-License-Identifier: GPL-3.0-or-later
#include "window_services.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QRegularExpression>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace helpers {

// The text is read in pairs of description and patterns, so a trailing description with no pattern
// after it is dropped. For example, "Wave|*.wav;*.wave|Any|*.*|Odd" gives "Wave (*.wav *.wave)"
// and "Any (*)".
QStringList nameFiltersFromFilter(const QString &filter)
{
    const QStringList parts = filter.split(QLatin1Char('|'));
    QStringList filters;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        // Within one pattern part, ";" separates patterns and empty pieces are skipped. They are
        // rejoined with spaces, the form Qt's name filters take. An empty pattern part still gives
        // "Desc ()".
        QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (QString &pattern : patterns) {
            if (pattern == QLatin1String("*.*"))
                pattern = QStringLiteral("*");
        }
        filters.append(
            parts[i] + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')'));
    }
    return filters;
}

namespace {

    // The patterns between the parentheses of a name filter: "FLAC (*.flac)" gives "*.flac".
    QStringList filterPatterns(const QString &nameFilter)
    {
        // Both parentheses are searched from the end, so a description with parentheses of its own
        // keeps only the last group: "Wave (PCM) (*.wav)" gives "*.wav".
        const qsizetype open = nameFilter.lastIndexOf(QLatin1Char('('));
        const qsizetype close = nameFilter.lastIndexOf(QLatin1Char(')'));
        // No "(" at all, or no ")" after the last "(", means the filter has no pattern list.
        if (open < 0 || close < open)
            return {};
        return nameFilter.mid(open + 1, close - open - 1)
            .split(QLatin1Char(' '), Qt::SkipEmptyParts);
    }

} // namespace

QString filterExtension(const QString &nameFilter)
{
    const QStringList patterns = filterPatterns(nameFilter);
    // Only the first pattern decides: "AIFF (*.aiff *.aif)" gives "aiff", and its second pattern
    // is never looked at.
    if (patterns.isEmpty() || !patterns.first().startsWith(QLatin1String("*.")))
        return {};
    const QString extension = patterns.first().mid(2);
    // A wildcard left after "*." names no single extension. "*.fl?c" gives "fl?c", and a raw "*.*"
    // gives "*"; both return empty.
    if (extension.isEmpty() || extension.contains(QLatin1Char('*'))
        || extension.contains(QLatin1Char('?')))
        return {};
    return extension;
}

QString filterMatching(const QStringList &nameFilters, const QString &fileName)
{
    // Only the last path component is matched, so "/music/" gives an empty name and takes the
    // early return.
    const QString name = QFileInfo(fileName).fileName();
    // No name: "*" would match it, and the first Open would show every file.
    if (name.isEmpty())
        return {};
    for (const QString &nameFilter : nameFilters) {
        for (const QString &pattern : filterPatterns(nameFilter)) {
            // The pattern is converted to a regular expression anchored to the whole name, so
            // "*.wav" does not match "a.wav.bak".
            const QRegularExpression wildcard(
                QRegularExpression::wildcardToRegularExpression(pattern),
                QRegularExpression::CaseInsensitiveOption);
            if (wildcard.match(name).hasMatch())
                return nameFilter;
        }
    }
    return {};
}

DialogResult CommonDialog::showOpen(QWidget *owner)
{
    return show(owner, Mode::Open);
}

DialogResult CommonDialog::showSave(QWidget *owner)
{
    return show(owner, Mode::Save);
}

DialogResult CommonDialog::show(QWidget *owner, Mode mode)
{
    // The stored name and the converted filters are handed to choose() afresh at each showing, so
    // a filter changed between showings takes effect.
    const Choice chosen = choose(owner, mode, m_fileName, nameFiltersFromFilter(m_filter));
    // An empty path means a cancel. m_fileName is left as it was, whichever result is reported.
    if (chosen.path.isEmpty())
        return m_cancelError ? DialogResult::Cancelled : DialogResult::Accepted;
    m_fileName = chosen.path;
    const QString extension = filterExtension(chosen.nameFilter);
    // A name that is there already was chosen as it is: the dialog has asked about replacing it.
    const QFileInfo name(m_fileName);
    // Example: filter "FLAC (*.flac)" selected and "/tmp/take" chosen, with no such file yet,
    // gives "/tmp/take.flac". "/tmp/take.old" keeps its own suffix.
    if (mode == Mode::Save && name.suffix().isEmpty() && !name.exists() && !extension.isEmpty())
        m_fileName += QLatin1Char('.') + extension;
    return DialogResult::Accepted;
}

CommonDialog::Choice QtCommonDialog::choose(
    QWidget *owner, Mode mode, const QString &fileName, const QStringList &nameFilters)
{
    // The folder is taken from the working folder only at the first showing; after that it follows
    // accepted choices.
    if (m_folder.isEmpty())
        m_folder = QDir::currentPath();

    QFileDialog dialog(owner);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(mode == Mode::Open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    dialog.setFileMode(mode == Mode::Open ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    dialog.setNameFilters(nameFilters);
    const QString matching = filterMatching(nameFilters, fileName);
    if (!matching.isEmpty())
        dialog.selectNameFilter(matching);

    const QFileInfo preset(fileName);
    // An absolute preset picks its own folder. A bare or relative name is selected inside the
    // remembered folder.
    if (!fileName.isEmpty() && preset.isAbsolute()) {
        dialog.setDirectory(preset.absolutePath());
        dialog.selectFile(preset.fileName());
    } else {
        dialog.setDirectory(m_folder);
        if (!fileName.isEmpty())
            dialog.selectFile(fileName);
    }

    // A rejected dialog returns an empty Choice, which show() treats as a cancel.
    if (dialog.exec() != QDialog::Accepted)
        return {};
    // value(0) gives an empty string when nothing is selected, and then the remembered folder
    // stays as it was.
    const QString chosen = dialog.selectedFiles().value(0);
    if (!chosen.isEmpty())
        m_folder = QFileInfo(chosen).absolutePath();
    return { chosen, dialog.selectedNameFilter() };
}

void QtMessageBox::message(QWidget *owner, const QString &text, const QString &caption)
{
    QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, owner);
    box.exec();
}

bool QtMessageBox::ask(QWidget *owner, const QString &text, const QString &caption)
{
    QMessageBox box(
        QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No, owner);
    // No is the default button, so pressing Enter alone does not answer Yes.
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

InstanceLock::InstanceLock(const QString &lockPath)
    : m_lockPath(lockPath)
{
}

InstanceLock::~InstanceLock()
{
    // Closing the descriptor releases the flock taken on it.
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

InstanceLock::Outcome InstanceLock::tryLock()
{
    m_error.clear();
    // The descriptor is kept between calls. A repeat tryLock() on the same object re-locks a
    // description it already holds, and that succeeds.
    if (m_descriptor < 0) {
        const QByteArray path = QFile::encodeName(m_lockPath);
        // O_CLOEXEC keeps programs this process starts from inheriting the descriptor. An
        // inherited descriptor would hold the lock on after this process ends.
        m_descriptor = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // The descriptor stays -1, so the next tryLock() tries to open the file again.
        if (m_descriptor < 0) {
            m_error = QStringLiteral("cannot open \"%1\": %2")
                          .arg(m_lockPath, QString::fromLocal8Bit(std::strerror(errno)));
            return Outcome::Unavailable;
        }
    }
    // An flock belongs to the open file description, so a second open of the same file, in this
    // process or another, is refused while the first is open.
    if (::flock(m_descriptor, LOCK_EX | LOCK_NB) == 0)
        return Outcome::Acquired;
    // errno is read straight after flock(). Only the non-blocking refusal means another holder;
    // any other error is Unavailable.
    if (errno == EWOULDBLOCK)
        return Outcome::HeldElsewhere;
    m_error = QStringLiteral("cannot lock \"%1\": %2")
                  .arg(m_lockPath, QString::fromLocal8Bit(std::strerror(errno)));
    return Outcome::Unavailable;
}

QString instanceLockPath(const QString &programPath, const QString &runtimeFolder)
{
    // The path is made absolute, so the same program started by a relative and by an absolute path
    // gets one lock. Symbolic links are not resolved.
    const QByteArray key = QFile::encodeName(QFileInfo(programPath).absoluteFilePath());
    // The name uses the first 16 hex digits of the SHA-256, that is 64 bits of it.
    const QByteArray hash = QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex();
    return QDir(runtimeFolder)
        .filePath(QStringLiteral("tonvare-%1.lock").arg(QString::fromLatin1(hash.left(16))));
}

double twipsPerPixel(double logicalDpi)
{
    // Example: 96 dpi gives 1440 / 96 = 15 twips per pixel, and 144 dpi gives 10.
    return twipsPerInch / logicalDpi;
}

int twipsToPixels(int twips, double logicalDpi)
{
    // Example: 1000 twips at 96 dpi is 66.67 pixels, rounded to 67.
    return static_cast<int>(std::lround(twips / twipsPerPixel(logicalDpi)));
}

int pixelsToTwips(int pixels, double logicalDpi)
{
    // Example: 67 pixels at 96 dpi is 1005 twips, so a round trip through pixels need not give
    // back the twips it started from.
    return static_cast<int>(std::lround(pixels * twipsPerPixel(logicalDpi)));
}

} // namespace helpers
