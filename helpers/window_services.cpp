// SPDX-License-Identifier: GPL-3.0-or-later
#include "window_services.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace helpers {

QStringList nameFiltersFromFilter(const QString &filter)
{
    const QStringList parts = filter.split(QLatin1Char('|'));
    QStringList filters;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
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
    const QString chosen = choose(owner, mode, m_fileName, nameFiltersFromFilter(m_filter));
    if (chosen.isEmpty())
        return m_cancelError ? DialogResult::Cancelled : DialogResult::Accepted;
    m_fileName = chosen;
    return DialogResult::Accepted;
}

QString QtCommonDialog::choose(
    QWidget *owner, Mode mode, const QString &fileName, const QStringList &nameFilters)
{
    if (m_folder.isEmpty())
        m_folder = QDir::currentPath();

    QFileDialog dialog(owner);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(mode == Mode::Open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    dialog.setFileMode(mode == Mode::Open ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    dialog.setNameFilters(nameFilters);

    const QFileInfo preset(fileName);
    if (!fileName.isEmpty() && preset.isAbsolute()) {
        dialog.setDirectory(preset.absolutePath());
        dialog.selectFile(preset.fileName());
    } else {
        dialog.setDirectory(m_folder);
        if (!fileName.isEmpty())
            dialog.selectFile(fileName);
    }

    if (dialog.exec() != QDialog::Accepted)
        return {};
    const QString chosen = dialog.selectedFiles().value(0);
    if (!chosen.isEmpty())
        m_folder = QFileInfo(chosen).absolutePath();
    return chosen;
}

void QtMessageBox::message(QWidget *owner, const QString &text, const QString &caption)
{
    QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, owner);
    box.exec();
}

InstanceLock::InstanceLock(const QString &lockPath)
    : m_lockPath(lockPath)
{
}

InstanceLock::~InstanceLock()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

InstanceLock::Outcome InstanceLock::tryLock()
{
    m_error.clear();
    if (m_descriptor < 0) {
        const QByteArray path = QFile::encodeName(m_lockPath);
        m_descriptor = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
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
    if (errno == EWOULDBLOCK)
        return Outcome::HeldElsewhere;
    m_error = QStringLiteral("cannot lock \"%1\": %2")
                  .arg(m_lockPath, QString::fromLocal8Bit(std::strerror(errno)));
    return Outcome::Unavailable;
}

QString instanceLockPath(const QString &programPath, const QString &runtimeFolder)
{
    const QByteArray key = QFile::encodeName(QFileInfo(programPath).absoluteFilePath());
    const QByteArray hash = QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex();
    return QDir(runtimeFolder)
        .filePath(QStringLiteral("tonvare-%1.lock").arg(QString::fromLatin1(hash.left(16))));
}

double twipsPerPixel(double logicalDpi)
{
    return twipsPerInch / logicalDpi;
}

int twipsToPixels(int twips, double logicalDpi)
{
    return static_cast<int>(std::lround(twips / twipsPerPixel(logicalDpi)));
}

int pixelsToTwips(int pixels, double logicalDpi)
{
    return static_cast<int>(std::lround(pixels * twipsPerPixel(logicalDpi)));
}

} // namespace helpers
