#pragma once

#include <QString>
#include <QtGlobal>

// One straight segment of a LINE or LWPOLYLINE: a candidate axis line for
// text analysis and bilingual layout.
struct CadAxisSegment
{
    double x1 = 0.0;
    double y1 = 0.0;
    double x2 = 0.0;
    double y2 = 0.0;
    QString layer = QStringLiteral("0");
    QString dxfSection;
};

Q_DECLARE_TYPEINFO(CadAxisSegment, Q_RELOCATABLE_TYPE);
