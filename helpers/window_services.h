// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the windows ask of the window system beyond Qt's own widgets: the file dialog that keeps
// its name between uses, the plain message box, the one-instance lock and the twips unit of window
// geometry. Windows receive the dialog and the message box by reference, so a test hands them
// fakes that record what was asked.

#include <QString>
#include <QStringList>

class QWidget;

namespace helpers {

// How a shown file dialog ended.
enum class DialogResult {
    Accepted,
    Cancelled,
};

// The name filters of a dialog filter text, which alternates descriptions and patterns separated
// by "|": "Wav|*.wav|All|*.*" gives "Wav (*.wav)" and "All (*)". "*.*" means every file, as on
// the system the filter text comes from, so it becomes "*" (a name without a dot matches too).
// A description without a pattern is dropped.
QStringList nameFiltersFromFilter(const QString &filter);

// The extension a name filter gives a name that has none: the first pattern's, without "*.":
// "FLAC (*.flac)" gives "flac", "AIFF (*.aiff *.aif)" "aiff". Empty when its first pattern names no
// extension ("All files (*)").
QString filterExtension(const QString &nameFilter);

// The name filter of `nameFilters` whose patterns match `fileName` (case-blind), the first one
// that does; empty when none does, and when `fileName` names no file (empty, or a folder's path
// ending in "/").
QString filterMatching(const QStringList &nameFilters, const QString &fileName);

// A file dialog that keeps its state between uses, as one dialog control on a window does: the
// name last preset or chosen stays for the next showing, and the filter is set once.
class CommonDialog
{
public:
    virtual ~CommonDialog() = default;

    // When true, a cancelled dialog reports DialogResult::Cancelled. When false, a cancel reports
    // DialogResult::Accepted and leaves fileName() as it was, so the caller cannot tell it apart.
    bool cancelError() const { return m_cancelError; }
    void setCancelError(bool cancelError) { m_cancelError = cancelError; }

    // Before showing: the preset name, a bare name (the dialog opens in its current folder) or a
    // full path (which also picks the folder). After an accepted showing: the chosen absolute path.
    QString fileName() const { return m_fileName; }
    void setFileName(const QString &fileName) { m_fileName = fileName; }

    QString filter() const { return m_filter; }
    void setFilter(const QString &filter) { m_filter = filter; }

    // Show the open or save dialog modally over `owner` and return when it closes. A new save
    // name chosen without an extension gets the one of the filter selected (filterExtension()).
    DialogResult showOpen(QWidget *owner);
    DialogResult showSave(QWidget *owner);

    // The window the dialogs belong to, for a caller that has none to give (the session under a
    // window): set once by that window; none until then.
    QWidget *owner() const { return m_owner; }
    void setOwner(QWidget *owner) { m_owner = owner; }

protected:
    enum class Mode {
        Open,
        Save,
    };
    // What the user chose: the absolute path (empty when the user cancelled) and the name filter
    // selected then, as nameFiltersFromFilter() gives it.
    struct Choice
    {
        QString path;
        QString nameFilter;
    };
    // Shows the dialog preset with `fileName`, with the filter that matches it selected.
    virtual Choice choose(
        QWidget *owner, Mode mode, const QString &fileName, const QStringList &nameFilters) = 0;

private:
    DialogResult show(QWidget *owner, Mode mode);

    bool m_cancelError = false;
    QWidget *m_owner = nullptr;
    QString m_fileName;
    QString m_filter;
};

// The real dialog: Qt's own file dialog (not the desktop's), the same on every platform. Its
// current folder starts as the working folder and follows the last accepted choice.
class QtCommonDialog : public CommonDialog
{
protected:
    Choice choose(QWidget *owner, Mode mode, const QString &fileName,
        const QStringList &nameFilters) override;

private:
    QString m_folder;
};

// A message box with one OK button and no icon.
class MessageBoxService
{
public:
    virtual ~MessageBoxService() = default;
    // Shows `text` captioned `caption` over `owner`; returns when the user closes it.
    virtual void message(QWidget *owner, const QString &text, const QString &caption) = 0;
    // Asks `text` captioned `caption` over `owner` with Yes and No; true when the user answers
    // Yes, false for No and for closing the box.
    virtual bool ask(QWidget *owner, const QString &text, const QString &caption) = 0;
};

class QtMessageBox : public MessageBoxService
{
public:
    void message(QWidget *owner, const QString &text, const QString &caption) override;
    bool ask(QWidget *owner, const QString &text, const QString &caption) override;
};

// The lock that keeps a program to one running instance. The lock is an flock on a file, so the
// system releases it when the holding process ends, however it ends: a crash leaves nothing stuck.
class InstanceLock
{
public:
    // `lockPath`: the lock file, see instanceLockPath().
    explicit InstanceLock(const QString &lockPath);
    ~InstanceLock();
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    enum class Outcome {
        Acquired,
        // Another holder, in this process or another, has the lock.
        HeldElsewhere,
        // The lock file cannot be opened, so one instance cannot be told from another; error()
        // says why.
        Unavailable,
    };
    // Takes the lock without waiting. The lock is kept until this object is destroyed.
    Outcome tryLock();
    // Why the last tryLock() was Unavailable; empty otherwise.
    QString error() const { return m_error; }

private:
    QString m_lockPath;
    QString m_error;
    int m_descriptor = -1;
};

// The lock file for the program at `programPath` in `runtimeFolder` (the user's runtime folder):
// "tonvare-" followed by a hash of the absolute program path, so each installed copy has its own.
QString instanceLockPath(const QString &programPath, const QString &runtimeFolder);

// Twips: 1/1440 inch. A screen with `logicalDpi` dots per inch has 1440 / logicalDpi twips per
// pixel on that axis.
constexpr int twipsPerInch = 1440;
double twipsPerPixel(double logicalDpi);
// Pixels for a length in twips, rounded to the nearest pixel.
int twipsToPixels(int twips, double logicalDpi);
// Twips for a length in pixels, rounded to the nearest twip.
int pixelsToTwips(int pixels, double logicalDpi);

} // namespace helpers
