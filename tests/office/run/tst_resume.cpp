#include "OfficeRunSupport.h"

#include <QTest>

class OfficeResumeTest : public QObject
{
    Q_OBJECT
};

std::unique_ptr<QObject> makeOfficeResumeTest()
{
    return std::make_unique<OfficeResumeTest>();
}

#include "tst_resume.moc"
