// SPDX-License-Identifier: GPL-3.0-or-later
#include "helpers/window_services.h"
#include "tests/modal_answer.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using ModalAnswer = ModalAnswerFor<QWidget>;

// A dialog whose user answers from a script; empty for a cancel.
class ScriptedDialog : public helpers::CommonDialog
{
public:
    // Returned as the chosen file name; an empty string scripts a cancel, which showOpen or
    // showSave then report as Cancelled or Accepted depending on setCancelError.
    QString answer;
    // Reported as the filter the user picked; on a save, a bare name takes this filter's
    // extension.
    QString selectedFilter;
    // Records the file name the dialog was opened with, so a test can check that setFileName
    // reached choose.
    QString preset;
    // Records the converted name filters passed in, so a test can compare them with the
    // pipe-separated filter it set.
    QStringList filters;

protected:
    // Shows no window: it stores its inputs and returns the scripted answer and filter, ignoring
    // the parent and the mode.
    Choice choose(QWidget *, Mode, const QString &fileName, const QStringList &nameFilters) override
    {
        preset = fileName;
        filters = nameFilters;
        return { answer, selectedFilter };
    }
};

// Creates an empty file, or truncates an existing one, and reports whether it could be opened; the
// file closes when it goes out of scope.
bool touch(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

} // namespace

// Covers the conversion of pipe-separated filters, the scripted and real file dialogs, the message
// box, conversions between twips and pixels, and the single-instance lock.
class WindowServicesTest : public QObject
{
    Q_OBJECT

private slots:
    void nameFilters_data();
    void nameFilters();
    void cancelAndAccept_data();
    void cancelAndAccept();
    void filterExtensionAndMatch_data();
    void filterExtensionAndMatch();
    void saveNameWithoutExtensionTakesTheFilters_data();
    void saveNameWithoutExtensionTakesTheFilters();
    void realDialogOpensWherePresetAndKeepsTheChoice();
    void realDialogCancel();
    void realMessageBox();
    void twips_data();
    void twips();
    void lockIsExclusive();
    void crashedHolderLeavesNoLock();
    void lockUnavailable();
    void lockPathIsKeyedByProgram();
};

// Description and pattern alternate between pipes: a semicolon between patterns becomes a space,
// "*.*" becomes "*", a trailing description without a pattern is dropped, and an empty filter
// gives no entries.
void WindowServicesTest::nameFilters_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("wav and all") << "Wav|*.wav|All|*.*" << QStringList { "Wav (*.wav)", "All (*)" };
    QTest::newRow("two patterns") << "Sound|*.wav;*.au" << QStringList { "Sound (*.wav *.au)" };
    QTest::newRow("a description without patterns")
        << "Wav|*.wav|All" << QStringList { "Wav (*.wav)" };
    QTest::newRow("empty") << "" << QStringList();
}

void WindowServicesTest::nameFilters()
{
    QFETCH(QString, filter);
    QFETCH(QStringList, expected);
    QCOMPARE(helpers::nameFiltersFromFilter(filter), expected);
}

// A cancel returns an empty answer; without CancelError it still counts as Accepted, and the old
// name stays.
void WindowServicesTest::cancelAndAccept_data()
{
    QTest::addColumn<bool>("cancelError");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<helpers::DialogResult>("result");
    QTest::addColumn<QString>("fileName");

    QTest::newRow("cancel with CancelError")
        << true << "" << helpers::DialogResult::Cancelled << "old.wav";
    QTest::newRow("cancel without CancelError")
        << false << "" << helpers::DialogResult::Accepted << "old.wav";
    QTest::newRow("a choice") << true << "/m/new.wav" << helpers::DialogResult::Accepted
                              << "/m/new.wav";
}

// Besides the result, it checks that the preset name and the converted filters reached choose
// unchanged.
void WindowServicesTest::cancelAndAccept()
{
    QFETCH(bool, cancelError);
    QFETCH(QString, answer);
    QFETCH(helpers::DialogResult, result);
    QFETCH(QString, fileName);

    ScriptedDialog dialog;
    dialog.setFilter(QStringLiteral("Wav|*.wav|All|*.*"));
    dialog.setFileName(QStringLiteral("old.wav"));
    dialog.setCancelError(cancelError);
    dialog.answer = answer;
    QCOMPARE(dialog.showOpen(nullptr), result);
    QCOMPARE(dialog.fileName(), fileName);
    QCOMPARE(dialog.preset, QStringLiteral("old.wav"));
    QCOMPARE(dialog.filters, QStringList({ "Wav (*.wav)", "All (*)" }));
}

// The extension comes from the first pattern only and is empty for "*" or a wildcard. Matching
// ignores case, as "/m/a.FLAC" shows. An empty name or a bare folder matches no filter.
void WindowServicesTest::filterExtensionAndMatch_data()
{
    QTest::addColumn<QString>("nameFilter");
    QTest::addColumn<QString>("extension");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<bool>("matches");
    QTest::newRow("one pattern") << "FLAC (*.flac)"
                                 << "flac"
                                 << "/m/a.FLAC" << true;
    QTest::newRow("first of two") << "AIFF (*.aiff *.aif)"
                                  << "aiff"
                                  << "a.aif" << true;
    QTest::newRow("every file") << "All files (*)"
                                << ""
                                << "a.take1" << true;
    QTest::newRow("another container") << "WAV (*.wav)"
                                       << "wav"
                                       << "a.flac" << false;
    QTest::newRow("a wildcard extension") << "Any (*.w*)"
                                          << ""
                                          << "a.wav" << true;
    QTest::newRow("no patterns") << "Nothing"
                                 << ""
                                 << "a.wav" << false;
    // No name yet (the first Open): no filter is chosen for it, so the dialog shows its first.
    QTest::newRow("no name, every file") << "All files (*)"
                                         << ""
                                         << "" << false;
    QTest::newRow("no name, a folder") << "All files (*)"
                                       << ""
                                       << "/m/" << false;
}

void WindowServicesTest::filterExtensionAndMatch()
{
    QFETCH(QString, nameFilter);
    QFETCH(QString, extension);
    QFETCH(QString, fileName);
    QFETCH(bool, matches);
    QCOMPARE(helpers::filterExtension(nameFilter), extension);
    // A filter that never matches comes first, so filterMatching must search past the first entry;
    // with no match it returns an empty string.
    const QStringList filters { QStringLiteral("Never (*.never)"), nameFilter };
    QCOMPARE(helpers::filterMatching(filters, fileName), matches ? nameFilter : QString());
}

// Only a save with a bare name takes the selected filter's extension: "/m/take" with FLAC gives
// "/m/take.flac". A name that has an extension, the "All (*)" filter, and any open leave the name
// as typed.
void WindowServicesTest::saveNameWithoutExtensionTakesTheFilters_data()
{
    QTest::addColumn<bool>("save");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("selectedFilter");
    QTest::addColumn<QString>("fileName");
    QTest::newRow("bare save name") << true << "/m/take"
                                    << "FLAC (*.flac)"
                                    << "/m/take.flac";
    QTest::newRow("save name with an extension") << true << "/m/take.wav"
                                                 << "FLAC (*.flac)"
                                                 << "/m/take.wav";
    QTest::newRow("every file adds none") << true << "/m/take"
                                          << "All (*)"
                                          << "/m/take";
    QTest::newRow("open takes the name as it is") << false << "/m/take"
                                                  << "FLAC (*.flac)"
                                                  << "/m/take";
}

void WindowServicesTest::saveNameWithoutExtensionTakesTheFilters()
{
    QFETCH(bool, save);
    QFETCH(QString, answer);
    QFETCH(QString, selectedFilter);
    QFETCH(QString, fileName);
    ScriptedDialog dialog;
    dialog.setFilter(QStringLiteral("FLAC|*.flac|All|*.*"));
    dialog.setCancelError(true);
    dialog.answer = answer;
    dialog.selectedFilter = selectedFilter;
    QCOMPARE(save ? dialog.showSave(nullptr) : dialog.showOpen(nullptr),
        helpers::DialogResult::Accepted);
    QCOMPARE(dialog.fileName(), fileName);
}

// Drives the real dialog twice. An open starts in the preset's folder and returns the absolute
// path of the file typed in another folder. A save with a bare preset name then starts in the
// folder of that choice.
void WindowServicesTest::realDialogOpensWherePresetAndKeepsTheChoice()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QDir root(dir.path());
    QVERIFY(root.mkpath(QStringLiteral("first")));
    QVERIFY(root.mkpath(QStringLiteral("second")));
    const QDir first(root.filePath(QStringLiteral("first")));
    const QDir second(root.filePath(QStringLiteral("second")));
    QVERIFY(touch(first.filePath(QStringLiteral("one.wav"))));
    QVERIFY(touch(second.filePath(QStringLiteral("two.wav"))));

    helpers::QtCommonDialog dialog;
    dialog.setFilter(QStringLiteral("Wav|*.wav|All|*.*"));
    dialog.setCancelError(true);
    dialog.setFileName(first.filePath(QStringLiteral("one.wav")));

    QString openedIn;
    QString nameShown;
    bool nonNative = false;
    bool opensFiles = false;
    // The callback receives the modal widget once it is shown; answered() is checked afterwards to
    // prove the callback ran.
    ModalAnswer pickTwo([&](QWidget *modal) {
        auto *fileDialog = qobject_cast<QFileDialog *>(modal);
        QVERIFY(fileDialog != nullptr);
        // The checks below look up child widgets by object name, and these exist only in Qt's own
        // widget dialog, not in a native one.
        nonNative = fileDialog->testOption(QFileDialog::DontUseNativeDialog);
        opensFiles = fileDialog->acceptMode() == QFileDialog::AcceptOpen
            && fileDialog->fileMode() == QFileDialog::ExistingFile;
        openedIn = fileDialog->directory().absolutePath();
        auto *edit = fileDialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        nameShown = edit->text();
        // The user goes to the other folder and, once its files are listed, types a bare name.
        // Typed before the listing, the name selects the folder itself.
        fileDialog->setDirectory(second.path());
        auto *list = fileDialog->findChild<QListView *>(QStringLiteral("listView"));
        QVERIFY(list != nullptr);
        // Polls while processing events until the new folder's list has rows, failing after the
        // default timeout.
        QTRY_VERIFY(list->model()->rowCount(list->rootIndex()) > 0);
        edit->clear();
        QTest::keyClicks(edit, QStringLiteral("two.wav"));
        QTest::keyClick(edit, Qt::Key_Return);
    });
    // showOpen returns once the Return key in the callback accepts the dialog.
    QCOMPARE(dialog.showOpen(nullptr), helpers::DialogResult::Accepted);
    QVERIFY(pickTwo.answered());
    QVERIFY(nonNative);
    QVERIFY(opensFiles);
    // The dialog opened in the preset's folder and showed only its bare name in the name field.
    QCOMPARE(openedIn, first.absolutePath());
    QCOMPARE(nameShown, QStringLiteral("one.wav"));
    // The stored name becomes the absolute path of the file picked in the second folder.
    QCOMPARE(dialog.fileName(), second.absoluteFilePath(QStringLiteral("two.wav")));

    // A bare name opens in the folder of the last choice.
    dialog.setFileName(QStringLiteral("2_two.wav"));
    // Wav is now the second filter, so its selection shows that the filter is chosen by matching
    // the name, not by its position.
    dialog.setFilter(QStringLiteral("FLAC|*.flac|Wav|*.wav"));
    bool savesFiles = false;
    QString selectedFilter;
    ModalAnswer cancel([&](QWidget *modal) {
        auto *fileDialog = qobject_cast<QFileDialog *>(modal);
        savesFiles = fileDialog->acceptMode() == QFileDialog::AcceptSave;
        selectedFilter = fileDialog->selectedNameFilter();
        openedIn = fileDialog->directory().absolutePath();
        nameShown = fileDialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->text();
        // Escape rejects the dialog; with CancelError set, showSave reports Cancelled.
        QTest::keyClick(modal, Qt::Key_Escape);
    });
    QCOMPARE(dialog.showSave(nullptr), helpers::DialogResult::Cancelled);
    QVERIFY(cancel.answered());
    QVERIFY(savesFiles);
    // The filter that matches the preset name is the one selected.
    QCOMPARE(selectedFilter, QStringLiteral("Wav (*.wav)"));
    // "2_two.wav" names no folder, so the dialog opened where the previous choice was made.
    QCOMPARE(openedIn, second.absolutePath());
    QCOMPARE(nameShown, QStringLiteral("2_two.wav"));
    // After a cancel the name stays exactly as it was preset.
    QCOMPARE(dialog.fileName(), QStringLiteral("2_two.wav"));
}

// Uses no filter at all; the preset name must survive an Escape.
void WindowServicesTest::realDialogCancel()
{
    helpers::QtCommonDialog dialog;
    dialog.setCancelError(true);
    dialog.setFileName(QStringLiteral("kept.wav"));
    ModalAnswer answer([](QWidget *modal) { QTest::keyClick(modal, Qt::Key_Escape); });
    QCOMPARE(dialog.showOpen(nullptr), helpers::DialogResult::Cancelled);
    QVERIFY(answer.answered());
    QCOMPARE(dialog.fileName(), QStringLiteral("kept.wav"));
}

// The text, with its double space, must reach the box unchanged, with the caption as window title,
// no icon and a single Ok button that the callback clicks.
void WindowServicesTest::realMessageBox()
{
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::Critical;
    QList<QAbstractButton *> buttons;
    ModalAnswer answer([&](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        QVERIFY(box != nullptr);
        title = box->windowTitle();
        text = box->text();
        icon = box->icon();
        buttons = box->buttons();
        QVERIFY(box->button(QMessageBox::Ok) != nullptr);
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    });
    helpers::QtMessageBox messages;
    messages.message(nullptr, QStringLiteral("some  text"), QStringLiteral("Caption"));
    QVERIFY(answer.answered());
    QCOMPARE(title, QStringLiteral("Caption"));
    QCOMPARE(text, QStringLiteral("some  text"));
    QCOMPARE(icon, QMessageBox::NoIcon);
    QCOMPARE(buttons.size(), 1);
}

// Twips per pixel is 1440 / dpi: 96 gives 15, 120 gives 12, 144 gives 10, 72 gives 20. Pixels are
// rounded to the nearest: 4965 / 12 = 413.75 gives 414, 315 / 10 = 31.5 gives 32, 2295 / 12 =
// 191.25 gives 191, and 4975 / 20 = 248.75 gives 249.
void WindowServicesTest::twips_data()
{
    QTest::addColumn<double>("dpi");
    QTest::addColumn<double>("perPixel");
    QTest::addColumn<int>("twips");
    QTest::addColumn<int>("pixels");

    QTest::newRow("96 dpi, window width") << 96.0 << 15.0 << 4965 << 331;
    QTest::newRow("120 dpi, window width") << 120.0 << 12.0 << 4965 << 414;
    QTest::newRow("144 dpi, button height") << 144.0 << 10.0 << 315 << 32;
    QTest::newRow("120 dpi, rounds down") << 120.0 << 12.0 << 2295 << 191;
    QTest::newRow("72 dpi, rounds up") << 72.0 << 20.0 << 4975 << 249;
}

void WindowServicesTest::twips()
{
    QFETCH(double, dpi);
    QFETCH(double, perPixel);
    QFETCH(int, twips);
    QFETCH(int, pixels);
    QCOMPARE(helpers::twipsPerPixel(dpi), perPixel);
    QCOMPARE(helpers::twipsToPixels(twips, dpi), pixels);
    // Converting back multiplies and rounds, so a round trip need not return the start: 414 × 12
    // gives 4968, not 4965.
    QCOMPARE(helpers::pixelsToTwips(pixels, dpi), qRound(pixels * perPixel));
}

// A second lock on the same path in the same process reports HeldElsewhere with no error text.
// Leaving the block destroys both locks, after which a third lock acquires the path.
void WindowServicesTest::lockIsExclusive()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = QDir(dir.path()).filePath(QStringLiteral("a.lock"));
    using Outcome = helpers::InstanceLock::Outcome;
    {
        helpers::InstanceLock first(path);
        QCOMPARE(first.tryLock(), Outcome::Acquired);
        helpers::InstanceLock second(path);
        QCOMPARE(second.tryLock(), Outcome::HeldElsewhere);
        QCOMPARE(second.error(), QString());
    }
    helpers::InstanceLock third(path);
    QCOMPARE(third.tryLock(), Outcome::Acquired);
}

// A forked child holds an exclusive flock on the path, so tryLock reports HeldElsewhere. After the
// child is killed and reaped, the kernel has dropped its lock, so the same object can acquire it.
void WindowServicesTest::crashedHolderLeavesNoLock()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = QDir(dir.path()).filePath(QStringLiteral("a.lock"));
    // Encoded before fork, so the child needs no Qt call to open the file.
    const QByteArray encoded = QFile::encodeName(path);
    // The pipe lets the parent wait until the child really holds the lock, so the first tryLock
    // does not race the child's flock.
    int ready[2];
    QCOMPARE(::pipe(ready), 0);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        // Only async-signal-safe calls here: take the lock, say so, and wait to be killed.
        const int descriptor = ::open(encoded.constData(), O_RDWR | O_CREAT, 0600);
        // 'y' only if the open and the blocking exclusive flock both succeed.
        const char answer = descriptor >= 0 && ::flock(descriptor, LOCK_EX) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &answer, 1);
        // The child never returns into the test runner; it ends only through the SIGKILL sent
        // below.
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    // Blocks until the child writes. Because the parent has closed its write end, the read returns
    // 0 instead of hanging if the child exits without writing.
    char answer = 0;
    QCOMPARE(::read(ready[0], &answer, 1), ssize_t(1));
    ::close(ready[0]);
    QCOMPARE(answer, 'y');

    helpers::InstanceLock lock(path);
    QCOMPARE(lock.tryLock(), helpers::InstanceLock::Outcome::HeldElsewhere);
    ::kill(child, SIGKILL);
    int status = 0;
    // Reaping the child ensures its descriptors, and with them the lock, are gone before the next
    // tryLock.
    QCOMPARE(::waitpid(child, &status, 0), child);
    QCOMPARE(lock.tryLock(), helpers::InstanceLock::Outcome::Acquired);
}

// The parent folder does not exist, so the lock file cannot be created. The outcome is
// Unavailable, and the error names the path and the system's text for a missing file.
void WindowServicesTest::lockUnavailable()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = QDir(dir.path()).filePath(QStringLiteral("missing/a.lock"));
    helpers::InstanceLock lock(path);
    QCOMPARE(lock.tryLock(), helpers::InstanceLock::Outcome::Unavailable);
    QVERIFY2(lock.error().contains(path), qPrintable(lock.error()));
    QVERIFY2(lock.error().contains(QStringLiteral("No such file or directory")),
        qPrintable(lock.error()));
}

// The path is the same for the same program path, differs for another install of the same program
// name, lies in the runtime folder, begins with the program's base name followed by a dash, and
// ends in ".lock".
void WindowServicesTest::lockPathIsKeyedByProgram()
{
    const QString runtime = QStringLiteral("/run/user/1000");
    const QString one = helpers::instanceLockPath(QStringLiteral("/opt/a/tonvare"), runtime);
    QCOMPARE(one, helpers::instanceLockPath(QStringLiteral("/opt/a/tonvare"), runtime));
    QVERIFY(one != helpers::instanceLockPath(QStringLiteral("/opt/b/tonvare"), runtime));
    QVERIFY(one.startsWith(QStringLiteral("/run/user/1000/tonvare-")));
    QVERIFY(one.endsWith(QStringLiteral(".lock")));
}

QTEST_MAIN(WindowServicesTest)
#include "window_services_test.moc"
