// SPDX-License-Identifier: GPL-3.0-or-later
#include "splash_window.h"

#include "helpers/sound_service.h"
#include "helpers/window_services.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include <thread>

namespace {

// The picture paintEvent draws, loaded from the Qt resource path at each paint.
const QString splashPicture = QStringLiteral(":/splash.bmp");

// The window's Japanese faces are IPA's: IPAGothic stands for the fixed-pitch MS Gothic, IPAPGothic
// for the proportional MS PGothic. Other Japanese Gothic faces follow as fallbacks.
const QStringList gothicFamilies = { QStringLiteral("IPAGothic"), QStringLiteral("IPAexGothic"),
    QStringLiteral("VL Gothic"), QStringLiteral("TakaoGothic"),
    QStringLiteral("Noto Sans Mono CJK JP"), QStringLiteral("Noto Sans CJK JP") };
const QStringList proportionalGothicFamilies = { QStringLiteral("IPAPGothic"),
    QStringLiteral("IPAexGothic"), QStringLiteral("VL PGothic"), QStringLiteral("TakaoPGothic"),
    QStringLiteral("Noto Sans CJK JP") };

// The families are tried in list order; the SansSerif hint applies when none of them is installed.
QFont gothicFont(const QStringList &families, int pointSize, bool bold)
{
    QFont font;
    font.setFamilies(families);
    font.setPointSize(pointSize);
    font.setBold(bold);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

// A rectangle given in twips inside the client area, in the widget's pixels.
QRect clientRect(const QWidget *widget, int x, int y, int width, int height)
{
    // Each axis uses its own logical DPI. The frame's width is added to x and y only, so the
    // rectangle starts inside the raised panel while its size stays the scaled twips.
    const double dpiX = widget->logicalDpiX();
    const double dpiY = widget->logicalDpiY();
    return QRect(SplashWindow::frameWidth + helpers::twipsToPixels(x, dpiX),
        SplashWindow::frameWidth + helpers::twipsToPixels(y, dpiY),
        helpers::twipsToPixels(width, dpiX), helpers::twipsToPixels(height, dpiY));
}

} // namespace

SplashWindow::SplashWindow(QWidget *owner)
    : QFrame(owner, Qt::Tool | Qt::FramelessWindowHint)
{
    setObjectName(QStringLiteral("startup"));
    setFrameStyle(QFrame::Panel | QFrame::Raised);
    setLineWidth(frameWidth);
    setFixedSize(outerWidth, outerHeight);

    QPalette grey = palette();
    grey.setColor(QPalette::Window, QColor(192, 192, 192));
    setPalette(grey);
    setAutoFillBackground(true);

    // Hidden from the start, so the plain splash shows only the picture and Label2; showTitle
    // reveals it for the About box.
    m_label1 = new QLabel(aboutTitle, this);
    m_label1->setObjectName(QStringLiteral("Label1"));
    m_label1->setGeometry(clientRect(this, 480, 2520, 4275, 420));
    m_label1->setFont(gothicFont(gothicFamilies, 12, true));
    m_label1->setAutoFillBackground(true);
    QPalette yellow = m_label1->palette();
    yellow.setColor(QPalette::Window, QColor(255, 255, 0));
    yellow.setColor(QPalette::WindowText, Qt::black);
    m_label1->setPalette(yellow);
    m_label1->hide();

    m_label2 = new QLabel(contactAddress, this);
    m_label2->setObjectName(QStringLiteral("Label2"));
    m_label2->setGeometry(clientRect(this, 3120, 2760, 1575, 255));
    m_label2->setFont(gothicFont(proportionalGothicFamilies, 9, false));
    QPalette red = m_label2->palette();
    red.setColor(QPalette::WindowText, QColor(255, 0, 0));
    m_label2->setPalette(red);

    // On the light band, right of the picture's own caption.
    m_licence = new QLabel(licenceLine(), this);
    m_licence->setObjectName(QStringLiteral("licenceLabel"));
    m_licence->setGeometry(clientRect(this, 1500, 2250, 3270, 255));
    m_licence->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_licence->setFont(gothicFont(proportionalGothicFamilies, 8, false));
    QPalette dark = m_licence->palette();
    dark.setColor(QPalette::WindowText, QColor(48, 48, 48));
    m_licence->setPalette(dark);
    // Hidden like Label1, and shown with it by showTitle.
    m_licence->hide();
}

QString licenceLine()
{
    // TONVARE_VERSION and TONVARE_LICENCE must expand to string literals, since QStringLiteral
    // only takes a literal.
    return QStringLiteral("Tonvare %1 \u00b7 %2")
        .arg(QStringLiteral(TONVARE_VERSION), QStringLiteral(TONVARE_LICENCE));
}

void SplashWindow::showCentred()
{
    // The owner's frame and the screen's available area are both in desktop coordinates, which
    // move() takes for this top-level window.
    QRect area;
    if (QWidget *owner = parentWidget())
        area = owner->frameGeometry();
    else if (QScreen *screen = this->screen())
        area = screen->availableGeometry();
    // frameGeometry includes the frame, so the whole window is centred and not just its inside.
    QRect frame = frameGeometry();
    frame.moveCenter(area.center());
    move(frame.topLeft());
    show();
}

void SplashWindow::showTitle()
{
    m_label1->show();
    m_licence->show();
}

void SplashWindow::paintEvent(QPaintEvent *event)
{
    // The base class paints the panel's frame first, and the picture is then drawn at the
    // contents' corner, inside the frame lines.
    QFrame::paintEvent(event);
    QPainter painter(this);
    painter.drawPixmap(contentsRect().topLeft(), QPixmap(splashPicture));
}

QString aboutSoundPath(const QString &mediaFolder)
{
    // Only the preferred file is checked for existence; the chime's path is returned unchecked.
    const QDir folder(mediaFolder);
    if (QFileInfo::exists(folder.filePath(preferredAboutSound)))
        return folder.filePath(preferredAboutSound);
    return folder.filePath(defaultAboutSound);
}

namespace {

// The About box: the picture window with its title, up while the About sound plays and for
// aboutHoldMs after.
class AboutBox : public SplashWindow
{
public:
    AboutBox(QWidget *owner, helpers::SoundService &sound, const QString &soundPath)
        : SplashWindow(owner)
        , m_sound(sound)
    {
        // Closing the box deletes it, so the destructor below runs both when the hold ends and
        // when the owner goes first.
        setAttribute(Qt::WA_DeleteOnClose);
        showTitle();
        showCentred();
        // Qt deletes an event posted to a window that has gone, so a late report is dropped.
        m_player = std::thread([this, soundPath] {
            m_sound.play(soundPath, helpers::soundSync);
            QMetaObject::invokeMethod(
                this, [this] { soundEnded(); }, Qt::QueuedConnection);
        });
    }

    ~AboutBox() override
    {
        // Once soundEnded has joined the thread, it is no longer joinable, so a normal close sends
        // no stop request.
        if (!m_player.joinable())
            return;
        // The box goes while its sound plays: a stop request ends the synchronous one.
        m_sound.play(helpers::stopRequestPath, helpers::soundAsync);
        // The thread's queued call to soundEnded may still be pending here; it is dropped with the
        // deleted box.
        m_player.join();
    }

    AboutBox(const AboutBox &) = delete;
    AboutBox &operator=(const AboutBox &) = delete;

private:
    void soundEnded()
    {
        // The thread's last step was posting this call, so the join returns at once and never
        // blocks the window thread on the sound.
        m_player.join();
        // The timer is bound to the box, so it is cancelled if the box is deleted before the hold
        // ends.
        QTimer::singleShot(aboutHoldMs, Qt::PreciseTimer, this, &QWidget::close);
    }

    helpers::SoundService &m_sound;
    std::thread m_player;
};

} // namespace

// The caller does not own the returned window: the owner deletes it, or it deletes itself when it
// closes.
SplashWindow *startAbout(QWidget *owner, helpers::SoundService &sound, const QString &mediaFolder)
{
    return new AboutBox(owner, sound, aboutSoundPath(mediaFolder));
}
