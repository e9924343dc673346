#pragma once

#include <QTextCodec>

// Johab (KS X 1001 annex 3, Windows code page 1361): the Korean code page of
// $DWGCODEPAGE ANSI_1361, missing from Debian's codec registry. Hangul
// syllables are composed from their jamo bits; symbols and hanja map onto
// KS X 1001 rows and are decoded through the CP949 codec.
class JohabTextCodec : public QTextCodec
{
public:
    // Registers the codec once; safe from any thread.
    static void ensureRegistered();

    QByteArray name() const override;
    QList<QByteArray> aliases() const override;
    int mibEnum() const override;

protected:
    QString convertToUnicode(const char *in, int length, ConverterState *state) const override;
    QByteArray convertFromUnicode(const QChar *in, int length, ConverterState *state) const override;
};
