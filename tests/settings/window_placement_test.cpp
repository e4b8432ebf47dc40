// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings/settings_file.h"
#include "settings/window_placement.h"
#include "tests/helpers/qt_printers.h"

#include <QFile>
#include <QRect>
#include <QScreen>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

// A number to round and the whole number it must give.
struct RoundCase
{
    double value;
    int expected;
};

// Exact halves go to the even neighbour on both sides of zero, so -2.5 gives -2; other fractions
// go to the nearest whole number.
TEST(Rounding, HalvesGoToEven)
{
    const RoundCase cases[] = { { 2.5, 2 }, { 3.5, 4 }, { 0.5, 0 }, { 1.5, 2 }, { -2.5, -2 },
        { -3.5, -4 }, { 2.4, 2 }, { 2.6, 3 }, { -2.6, -3 }, { 7.0, 7 }, { 2992.5, 2992 },
        { 2977.5, 2978 } };
    for (const RoundCase &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(helpers::roundHalfToEven(c.value), c.expected);
    }
}

// The offscreen screen is 800 x 800 pixels at 96 dots per inch: 15 twips per pixel, so the screen
// is 12000 x 12000 twips. The expectations below are worked out in those numbers.
class WindowPlacement : public ::testing::Test
{
protected:
    // The object name Form1 becomes the settings section, and the window is shown so it has a
    // screen and a frame for place().
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        helpers::inifile = m_folder.filePath(QStringLiteral("Tonvare.INI"));
        window.setObjectName(QStringLiteral("Form1"));
        window.show();
        ASSERT_EQ(window.screen()->geometry().size(), QSize(800, 800))
            << "the expectations below assume the offscreen platform's 800 x 800 screen";
        ASSERT_EQ(window.logicalDpiX(), 96);
        ASSERT_EQ(window.logicalDpiY(), 96);
    }
    // Clears the global so it does not outlive the folder.
    void TearDown() override { helpers::inifile.clear(); }

    // Writes raw bytes so a test controls the file's exact layout.
    void writeSettings(const QByteArray &bytes)
    {
        QFile file(helpers::inifile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    // Puts the window's outer frame at frame. The offscreen platform draws a frame a few pixels
    // wide around a shown window, so outer and inner geometry differ as on a desktop.
    void place(const QRect &frame)
    {
        // resize() takes the inner size, so the frame margins are subtracted to end up with the
        // requested outer size.
        const QSize margins = window.frameGeometry().size() - window.geometry().size();
        window.resize(frame.size() - margins);
        window.move(frame.topLeft());
        // Stops the test if the platform did not honour the requested frame.
        ASSERT_EQ(window.frameGeometry(), frame);
    }

    QWidget window;

private:
    QTemporaryDir m_folder;
};

TEST_F(WindowPlacement, SaveWritesTwipsInOrder)
{
    // At 15 twips per pixel, top 80 px = 1200, left 100 = 1500, width 300 = 4500 and height 200 =
    // 3000, written in the order Top, Left, Width, Height.
    place(QRect(100, 80, 300, 200));
    helpers::possave(&window);
    QFile file(helpers::inifile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(),
        QByteArrayLiteral("[Form1]\r\nTop=1200\r\nLeft=1500\r\nWidth=4500\r\nHeight=3000\r\n"));
}

TEST_F(WindowPlacement, SaveReplacesAnEarlierPlacement)
{
    // An existing section spelled form1 is updated in place: its keys keep their spelling and
    // order, the comment and the other section stay untouched, and -10 px becomes -150 twips.
    writeSettings(
        "; placement\r\n[form1]\r\ntop=1\r\nleft=2\r\nwidth=3\r\nheight=4\r\n[Other]\r\nx=1\r\n");
    place(QRect(-10, 0, 800, 600));
    helpers::possave(&window);
    QFile file(helpers::inifile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(),
        QByteArrayLiteral("; placement\r\n[form1]\r\ntop=0\r\nleft=-150\r\nwidth=12000\r\n"
                          "height=9000\r\n[Other]\r\nx=1\r\n"));
}

struct LoadCase
{
    const char *name;
    QByteArray settings;
    QRect before;
    QRect after;
};

TEST_F(WindowPlacement, LoadRestoresPositionThenSize)
{
    // Off-screen tops and lefts are pulled back to screen size minus window size, using the size
    // from before loading. Top 12500 is above 12000, giving 12000 - 3000 = 9000 twips = 600 px;
    // left 13000 gives 12000 - 4500 = 7500 = 500 px. A top equal to 12000, or a negative one,
    // stays. Fractions are cut: Top 1509.9 becomes 1509 twips, 100.6 px, landing on 101, and Width
    // 4515.5 becomes 4515 = 301 px.
    const LoadCase cases[] = {
        // (12000 - 3000) / 2 = 4500 twips = 300 px; (12000 - 4500) / 2 = 3750 twips = 250 px.
        { "no settings centres and keeps the size", "", QRect(0, 0, 300, 200),
            QRect(250, 300, 300, 200) },
        // Height 201 px = 3015 twips: top 4492.5 goes to 4492 = 299.47 px, not 4493 = 299.53 px.
        // Width 301 px = 4515 twips: left 3742.5 goes to 3742 = 249.47 px, not 3743.
        { "centring ties round down to even", "", QRect(5, 5, 301, 201),
            QRect(249, 299, 301, 201) },
        // Height 203 px = 3045 twips: top 4477.5 goes to 4478 = 298.53 px, not 4477 = 298.47 px.
        // Width 303 px = 4545 twips: left 3727.5 goes to 3728 = 248.53 px, not 3727.
        { "centring ties round up to even", "", QRect(5, 5, 303, 203), QRect(249, 299, 303, 203) },
        { "stored placement", "[Form1]\r\nTop=1500\r\nLeft=3000\r\nWidth=6000\r\nHeight=4500\r\n",
            QRect(0, 0, 300, 200), QRect(200, 100, 400, 300) },
        { "keys match in any case",
            "[FORM1]\r\nTOP=1500\r\nleft=3000\r\nwIdTh=6000\r\nHEIGHT=4500\r\n",
            QRect(0, 0, 300, 200), QRect(200, 100, 400, 300) },
        { "only the top stored", "[Form1]\r\nTop=750\r\n", QRect(0, 0, 300, 200),
            QRect(250, 50, 300, 200) },
        { "top below the screen pulled up to the bottom", "[Form1]\r\nTop=12500\r\nLeft=0\r\n",
            QRect(0, 0, 300, 200), QRect(0, 600, 300, 200) },
        { "top at the screen's height stays", "[Form1]\r\nTop=12000\r\nLeft=0\r\n",
            QRect(0, 0, 300, 200), QRect(0, 800, 300, 200) },
        { "negative top stays", "[Form1]\r\nTop=-300\r\nLeft=-150\r\n", QRect(0, 0, 300, 200),
            QRect(-10, -20, 300, 200) },
        { "left beyond the screen pulled back", "[Form1]\r\nTop=0\r\nLeft=13000\r\n",
            QRect(0, 0, 300, 200), QRect(500, 0, 300, 200) },
        { "pull-up uses the size from before", "[Form1]\r\nTop=12500\r\nLeft=0\r\nHeight=6000\r\n",
            QRect(0, 0, 300, 200), QRect(0, 600, 300, 400) },
        { "zero and negative sizes ignored",
            "[Form1]\r\nTop=0\r\nLeft=0\r\nWidth=0\r\nHeight=-15\r\n", QRect(7, 7, 300, 200),
            QRect(0, 0, 300, 200) },
        { "size that is no number ignored",
            "[Form1]\r\nTop=0\r\nLeft=0\r\nWidth=wide\r\nHeight=\r\n", QRect(7, 7, 300, 200),
            QRect(0, 0, 300, 200) },
        { "fractions read as their whole part",
            "[Form1]\r\nTop=1509.9\r\nLeft=0\r\nWidth=4515.5\r\n", QRect(0, 0, 300, 200),
            QRect(0, 101, 301, 200) },
        { "another window's section ignored", "[Form2]\r\nTop=0\r\nLeft=0\r\nWidth=1500\r\n",
            QRect(0, 0, 300, 200), QRect(250, 300, 300, 200) },
    };
    for (const LoadCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the file first means that cases without settings see no file at all.
        QFile::remove(helpers::inifile);
        if (!c.settings.isEmpty())
            writeSettings(c.settings);
        place(c.before);
        helpers::posload(&window);
        EXPECT_EQ(window.frameGeometry(), c.after);
    }
    // Loading must leave no lock file beside the settings file.
    EXPECT_FALSE(QFile::exists(helpers::inifile + QStringLiteral(".lock")));
}

TEST_F(WindowPlacement, SaveThenLoadRestoresThePlacement)
{
    // Every pixel value is a whole 15 twips, so saving and loading round-trip exactly.
    const QRect saved(123, 45, 321, 234);
    place(saved);
    helpers::possave(&window);
    place(QRect(0, 0, 200, 100));
    helpers::posload(&window);
    EXPECT_EQ(window.frameGeometry(), saved);
}

} // namespace
