#pragma once

// The main window `Form1`. A master comes in by a file drop (on the window or on Text1) or through
// the Open dialog; fdrop checks it with the engine, reads it into the master state this window
// owns and shows its name in Text1. The slider pitchc sets the pitch value, shown in octaves
// (Label1) and as a rate change in percent (Label3). Change (Command1) converts the master with
// the engine into obuf, writes the output image to the work file and plays it; SAVE (Command4) and
// Save as (sva) copy the work file to the name the user picks in the save dialog and delete it,
// SAVE then asking the desktop to show the folder that holds the copy. STOP asks the sound service
// to end playback, About runs the splash window's About sequence, and every failure reaches the
// user through showMessage().

#include "engine/pitch_engine.h"

#include <QMainWindow>
#include <QString>

#include <cstdint>
#include <vector>

class QAction;
class QLabel;
class QLineEdit;
class QLocale;
class QPushButton;
class QScrollBar;

namespace helpers {
class CommonDialog;
class MessageBoxService;
class SoundService;
} // namespace helpers

// The program's title: the main window's caption and every message box's.
inline const QString programTitle = QStringLiteral("Tonvare");
// The Attention message (two spaces after "Mono").
inline const QString attentionText = QStringLiteral("8bit Mono  noncompression WAVfile only");
// The filter of the window's file dialog.
inline const QString masterFilter = QStringLiteral("Wav|*.wav|All|*.*");
// The work folder's name, in the program's folder.
inline const QString workFolderName = QStringLiteral("Wav_tmp");
// What SAVE and Save as say when there is no work file to copy: none was written yet, or the last
// save moved it away.
inline const QString nothingToSaveText =
    QStringLiteral("There is nothing to save: press Change first.");

// Label1's text for pitch value v: v/100 octaves in general number format (no exponent, no
// trailing zeros) with the locale's decimal separator: 0, 0.05, 1, -1.5.
QString octaveReadout(int v, const QLocale &locale);
// Label3's text for pitch value v: the rate change 100 * 2^(v/100) - 100 percent with one decimal
// and the sign always shown, zero as "+0.0": +41.4, -64.6.
QString rateReadout(int v, const QLocale &locale);

// The services the window uses; it holds the references for its lifetime.
struct MainWindowServices
{
    helpers::SoundService &sound;
    helpers::CommonDialog &dialog;
    helpers::MessageBoxService &messages;
};

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    // Builds the window and runs its load step: the work folder "Wav_tmp" is created in
    // `applicationFolder` (the program's folder) when nothing of that name exists there. When it
    // cannot be created there, the work folder is "Wav_tmp" in `userDataFolder` instead.
    MainWindow(const MainWindowServices &services, const QString &applicationFolder,
        const QString &userDataFolder, QWidget *parent = nullptr);
    ~MainWindow() override;

    // Loads the master at `fname`: checks it, reads it, shows its bare name in Text1 and enables
    // Change and SAVE. A refused or unreadable master is reported with showMessage() and changes
    // nothing.
    void fdrop(const QString &fname);

    // Shows `text` in a message box captioned with the program's title. The one place where the
    // window turns an error into something the user sees.
    void showMessage(const QString &text);

    // The master state: htext, factf, hbuf and dbuf of the last master loaded (empty buffers before
    // the first), and the converted samples obuf.
    engine::Master &master() { return m_master; }
    std::vector<std::uint8_t> &obuf() { return m_obuf; }
    bool hasMaster() const { return m_hasMaster; }
    // The slider's pitch value v, -150..150, in hundredths of an octave.
    int pitch() const;
    // Text1's current text, as the user may have edited it.
    QString text1() const;

    helpers::SoundService &sound() { return m_services.sound; }
    helpers::CommonDialog &commonDialog() { return m_services.dialog; }
    helpers::MessageBoxService &messages() { return m_services.messages; }

    // The program's folder as given, and the work folder in use, both without a trailing "/".
    QString applicationFolder() const { return m_applicationFolder; }
    QString workFolder() const { return m_workFolder; }
    // Where the About box finds its sounds: "media" in the program's folder.
    QString mediaFolder() const;
    // The work file, "vorpel.wav" in the work folder: the last converted sound until a save.
    QString workFile() const;
    // The name the save dialogs suggest: v, "_", then Text1's text as it stands (50_voice.wav).
    QString suggestedName() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void createControls();
    void createMenu();
    void placeControls();
    void updateReadouts(int v);
    void openMaster();
    void stopSound();
    void endProgram();
    void showAttention();
    void showAbout();
    void change();
    void save();
    void saveAs();
    // Asks the save dialog for a destination, preset with `fileName`; empty when cancelled.
    QString chooseDestination(const QString &fileName);
    // Copies the work file to `destination` and deletes it; false, having said why, on failure.
    bool copyWorkFileTo(const QString &destination);

    MainWindowServices m_services;
    QString m_applicationFolder;
    QString m_workFolder;
    engine::Master m_master;
    std::vector<std::uint8_t> m_obuf;
    bool m_hasMaster = false;
    bool m_centred = false;

    QLineEdit *m_text1 = nullptr;
    QPushButton *m_command1 = nullptr;
    QPushButton *m_command2 = nullptr;
    QPushButton *m_command3 = nullptr;
    QPushButton *m_command4 = nullptr;
    QLabel *m_label1 = nullptr;
    QLabel *m_label2 = nullptr;
    QLabel *m_label3 = nullptr;
    QLabel *m_label4 = nullptr;
    QScrollBar *m_pitchc = nullptr;
};
