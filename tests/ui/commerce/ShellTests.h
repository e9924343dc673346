/*
 * Declares factories whose callers take ownership of the test object they get.
 */
#pragma once

#include <QObject>

#include <memory>

std::unique_ptr<QObject> makeShellTest();
std::unique_ptr<QObject> makeCoordinatorTest();
std::unique_ptr<QObject> makeWeChatTest();
std::unique_ptr<QObject> makeShellStandinTest();
