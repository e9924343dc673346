#pragma once

class QCoreApplication;
class QJsonObject;

// The serving loop of the stand-in programs (commerce-standin, chat-standin):
// prints `announcement` as one JSON line on stdout, then runs the event loop
// until stdin reaches its end (the parent closed it or went away), SIGTERM or
// SIGINT. Returns the loop's code, 1 when the signal channel cannot be made.
int serveUntilStdinCloses(QCoreApplication &app, const QJsonObject &announcement);
