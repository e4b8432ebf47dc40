// SPDX-License-Identifier: GPL-3.0-or-later
// The window with the real sound service on a machine without a sound server (ctest points
// PULSE_SERVER at a socket that does not exist): a Change still writes the work file, and the
// window says once that nothing can be heard, naming the work file.

#include "app/main_window.h"
#include "fakes.h"
#include "helpers/audio_sound_service.h"
#include "tests/common/wav_builder_qt.h"

#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

class NoSoundOutputTest : public QObject
{
    Q_OBJECT

private slots:
    void changeSaysOnceThatNothingCanBeHeard();
};

void NoSoundOutputTest::changeSaysOnceThatNothingCanBeHeard()
{
    QVERIFY(qEnvironmentVariable("PULSE_SERVER").contains(QLatin1String("no-server")));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString master = QDir(dir.path()).filePath(QStringLiteral("voice.wav"));
    QVERIFY(writeFile(master, masterBytes(2000, 5)));
    helpers::AudioSoundService sound;
    FakeCommonDialog dialog;
    FakeMessageBox messages;
    MainWindow window({ sound, dialog, messages }, dir.path(), dir.path());
    window.fdrop(master);
    QVERIFY(window.hasMaster());
    auto *change = window.findChild<QPushButton *>(QStringLiteral("Command1"));

    QTest::mouseClick(change, Qt::LeftButton);
    QTest::mouseClick(change, Qt::LeftButton);

    QVERIFY(!sound.hasOutput());
    QVERIFY(QFileInfo(window.workFile()).size() > 2000);
    QCOMPARE(messages.messages.size(), 1);
    QCOMPARE(messages.messages[0].caption, QStringLiteral("Tonvare"));
    QCOMPARE(messages.messages[0].text, noSoundOutputText.arg(window.workFile()));
}

QTEST_MAIN(NoSoundOutputTest)
#include "no_sound_output_test.moc"
