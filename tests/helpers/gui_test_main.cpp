// SPDX-License-Identifier: GPL-3.0-or-later
// A GoogleTest main for helper tests that need widgets or desktop services: they need a
// QApplication, which GoogleTest's own main does not create.

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
