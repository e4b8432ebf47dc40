// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The picture window `startup`, used twice: as the splash window while the main window comes up,
// and as the About box. It draws the splash picture, the contact address (Label2) and, in the
// About box only, the program's title (Label1) and a line with the version and the licence. The
// About box asks the sound service for the chime on a thread of its own, so that the window thread
// goes on drawing and answering meanwhile, and stays up for a fixed time after it.

#include <QFrame>
#include <QString>

class QLabel;

namespace helpers {
class SoundService;
} // namespace helpers

class SplashWindow : public QFrame
{
    Q_OBJECT

public:
    // Outer size in pixels, whatever the screen's resolution; the picture fills the inside.
    static constexpr int outerWidth = 324;
    static constexpr int outerHeight = 204;
    static constexpr int frameWidth = 2;

    // A window owned by `owner`, or ownerless when it is null. Not shown yet.
    explicit SplashWindow(QWidget *owner = nullptr);

    // Shows the window modelessly, centred on its owner, or on the screen when it has none.
    void showCentred();
    // Shows Label1, the program's title, and the version and licence line.
    void showTitle();

private:
    void paintEvent(QPaintEvent *event) override;

    QLabel *m_label1 = nullptr;
    QLabel *m_label2 = nullptr;
    QLabel *m_licence = nullptr;
};

// The About box's title and contact address.
inline const QString aboutTitle = QStringLiteral("Quorbel ver1.0");
// The About box's line under the picture's wave: "Tonvare 1.0 · GPL-3.0-or-later".
QString licenceLine();
// The address is short enough for Label2's width in its 9-point face.
inline const QString contactAddress = QStringLiteral("info@example.org");
// The sound the About box prefers, when the media folder has it, and the chime it plays otherwise.
inline const QString preferredAboutSound = QStringLiteral("The Microsoft Sound.wav");
inline const QString defaultAboutSound = QStringLiteral("tada.wav");
// How long the About box stays up after its sound has ended.
constexpr int aboutHoldMs = 2500;

// The sound file the About box asks for in `mediaFolder`: the preferred sound when that file
// exists, else the chime, whether or not that one exists.
QString aboutSoundPath(const QString &mediaFolder);

// The About sequence, alongside the caller's event loop: shows a new window owned by `owner` with
// its title and returns it at once. The About sound plays meanwhile, as a synchronous request made
// on a thread of the box's own; aboutHoldMs after the sound has ended the window closes and
// deletes itself. Deleted earlier (its owner goes), it first asks the service to stop the sound,
// so that it waits for that thread only briefly.
SplashWindow *startAbout(QWidget *owner, helpers::SoundService &sound, const QString &mediaFolder);
