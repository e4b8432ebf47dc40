// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings/window_placement.h"

#include "settings/profile_file.h"
#include "settings/settings_file.h"

#include <QScreen>
#include <QWidget>

#include <cmath>

namespace helpers {

namespace {

    // Twips are 1/1440 inch, so a twip count divided by this gives inches and the stored placement
    // does not depend on a screen's pixel density.
    constexpr double twipsPerInch = 1440.0;

    struct TwipScale
    {
        double x = 0.0;
        double y = 0.0;
    };

    // Twips per pixel on each axis, from the widget's logical density: at 96 dots per inch that is
    // 1440 / 96 = 15, and at 120 it is 12.
    TwipScale twipsPerPixel(const QWidget *w)
    {
        return { twipsPerInch / w->logicalDpiX(), twipsPerInch / w->logicalDpiY() };
    }

    // A placement value is the text of a single-precision number: at most seven significant
    // digits, and no decimal point for a whole number.
    QString singleText(double twips)
    {
        // Passing through float keeps the text to the precision a single-precision value holds,
        // and 'g' with 7 digits drops trailing zeros, so a frame top of 100 px at 15 twips per
        // pixel is written as "1500".
        return QString::number(static_cast<double>(static_cast<float>(twips)), 'g', 7);
    }

    int toPixels(double twips, double twipsPerPixel)
    {
        // lround sends halves away from zero, unlike roundHalfToEven, so 7.5 px becomes 8 and -7.5
        // px becomes -8.
        return static_cast<int>(std::lround(twips / twipsPerPixel));
    }

    void setFrameTop(QWidget *w, double twips, const TwipScale &scale)
    {
        w->move(w->frameGeometry().x(), toPixels(twips, scale.y));
    }

    void setFrameLeft(QWidget *w, double twips, const TwipScale &scale)
    {
        w->move(toPixels(twips, scale.x), w->frameGeometry().y());
    }

    // resize() sets the inner size; the frame adds its margins around it.
    void setFrameWidth(QWidget *w, double twips, const TwipScale &scale)
    {
        // The frame margins are measured first because a stored width is the outer frame: a frame
        // 816 px wide around an 800 px inner width gives 16, and a stored 12240 twips at 15 per
        // pixel (816 px) resizes the inside to 800.
        const int margins = w->frameGeometry().width() - w->width();
        w->resize(toPixels(twips, scale.x) - margins, w->height());
    }

    void setFrameHeight(QWidget *w, double twips, const TwipScale &scale)
    {
        const int margins = w->frameGeometry().height() - w->height();
        w->resize(w->width(), toPixels(twips, scale.y) - margins);
    }

} // namespace

int roundHalfToEven(double value)
{
    const double below = std::floor(value);
    const double fraction = value - below;
    double rounded = below;
    // For 2.5 the floor 2 is even, so it stays 2, while 3.5 rises to 4. For -2.5 the floor is -3,
    // fmod gives -1, and the result is -2.
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(below, 2.0) != 0.0))
        rounded = below + 1.0;
    return static_cast<int>(rounded);
}

void possave(QWidget *w)
{
    const TwipScale scale = twipsPerPixel(w);
    const QRect frame = w->frameGeometry();
    const QString section = w->objectName();
    iniput(section, QStringLiteral("Top"), singleText(frame.y() * scale.y));
    iniput(section, QStringLiteral("Left"), singleText(frame.x() * scale.x));
    iniput(section, QStringLiteral("Width"), singleText(frame.width() * scale.x));
    iniput(section, QStringLiteral("Height"), singleText(frame.height() * scale.y));
}

void posload(QWidget *w)
{
    const TwipScale scale = twipsPerPixel(w);
    const QSize screen = w->screen()->geometry().size();
    const double screenWidth = screen.width() * scale.x;
    const double screenHeight = screen.height() * scale.y;
    const QRect before = w->frameGeometry();
    const double width = before.width() * scale.x;
    const double height = before.height() * scale.y;
    const QString section = w->objectName();

    // With a 1080 px high screen and a 600 px high window at 15 twips per pixel, the default is
    // (16200 - 9000) / 2 = 3600 twips, which is 240 px.
    const int top = profileInt(
        inifile, section, QStringLiteral("top"), roundHalfToEven((screenHeight - height) / 2.0));
    setFrameTop(w, top, scale);
    // This test reads the frame after the move and compares it in twips with the screen height, so
    // it checks where the window system actually put the frame.
    if (w->frameGeometry().y() * scale.y > screenHeight)
        setFrameTop(w, screenHeight - height, scale);

    const int left = profileInt(
        inifile, section, QStringLiteral("left"), roundHalfToEven((screenWidth - width) / 2.0));
    setFrameLeft(w, left, scale);
    if (w->frameGeometry().x() * scale.x > screenWidth)
        setFrameLeft(w, screenWidth - width, scale);

    // A missing key reads as 0, as does a stored 0, and both leave the size as it was.
    const int storedWidth = profileInt(inifile, section, QStringLiteral("width"), 0);
    if (storedWidth > 0)
        setFrameWidth(w, storedWidth, scale);
    const int storedHeight = profileInt(inifile, section, QStringLiteral("height"), 0);
    if (storedHeight > 0)
        setFrameHeight(w, storedHeight, scale);
}

} // namespace helpers
