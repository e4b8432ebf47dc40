// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings/settings_file.h"
#include "tests/helpers/qt_printers.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Points the global helpers::inifile at a file in a fresh folder; TearDown clears it so it does
// not outlive that folder.
class SettingsFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        helpers::inifile = m_folder.filePath(QStringLiteral("Tonvare.INI"));
    }
    void TearDown() override { helpers::inifile.clear(); }

private:
    QTemporaryDir m_folder;
};

TEST_F(SettingsFile, MissingSettingsReadAsNoEnt)
{
    EXPECT_EQ(helpers::missingSettingText, QStringLiteral("no ent"));
    // A missing file, a missing key and a missing section all read as the same text.
    EXPECT_EQ(helpers::iniget("Form1", "Top"), QStringLiteral("no ent"));
    helpers::iniput("Form1", "Top", "1200");
    EXPECT_EQ(helpers::iniget("Form1", "Left"), QStringLiteral("no ent"));
    EXPECT_EQ(helpers::iniget("Form2", "Top"), QStringLiteral("no ent"));
}

TEST_F(SettingsFile, PutThenGetGivesTheValueBack)
{
    helpers::iniput("Form1", "Caption", "Tonvare");
    // Section and key match case-blind: the second put replaces the first entry while keeping its
    // original spelling, and lines end in CR LF.
    helpers::iniput("form1", "CAPTION", "Tonvare 2");
    EXPECT_EQ(helpers::iniget("FORM1", "caption"), QStringLiteral("Tonvare 2"));

    QFile file(helpers::inifile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArrayLiteral("[Form1]\r\nCaption=Tonvare 2\r\n"));
}

TEST_F(SettingsFile, GetReturnsAtMost255Characters)
{
    helpers::iniput("s", "long", QString(400, QLatin1Char('z')));
    EXPECT_EQ(helpers::iniget("s", "long"), QString(255, QLatin1Char('z')));
}

TEST_F(SettingsFile, PutIntoAnUnwritableFolderIsHarmless)
{
    // A path below the settings file itself cannot be created, so the put fails quietly and writes
    // nothing.
    const QString unreachable = helpers::inifile + QStringLiteral("/missing/Tonvare.INI");
    helpers::inifile = unreachable;
    helpers::iniput("s", "k", "v");
    EXPECT_FALSE(QFile::exists(unreachable));
    EXPECT_EQ(helpers::iniget("s", "k"), QStringLiteral("no ent"));
}

} // namespace
