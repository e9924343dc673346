/*
 * Supplies the plane geometry and the tolerant number reading used on PDF objects. Matrices act on
 * row vectors, so this one is applied first and then `n`. The readers and invert() report bad
 * input by a fallback or by false, and a false return leaves `*out` unwritten.
 */
#include "pdf/pdfapi/PdfApi_p.h"

#include <algorithm>
#include <cmath>

namespace plexa::pdfapi {

Matrix Matrix::then(const Matrix &n) const
{
    return {a * n.a + b * n.c,       a * n.b + b * n.d,       c * n.a + d * n.c,
            c * n.b + d * n.d,       e * n.a + f * n.c + n.e, e * n.b + f * n.d + n.f};
}

void Matrix::apply(double x, double y, double *outX, double *outY) const
{
    *outX = a * x + c * y + e;
    *outY = b * x + d * y + f;
}

bool Matrix::invert(Matrix *out) const
{
    // A singular or overflowing matrix is refused before the division. Scaling by 2 with e = 10
    // inverts to a = 0.5, e = -5.
    const double det = a * d - b * c;
    if (!std::isfinite(det) || std::fabs(det) < 1e-12)
        return false;
    Matrix m{d / det, -b / det, -c / det, a / det, 0, 0};
    m.e = -(e * m.a + f * m.c);
    m.f = -(e * m.b + f * m.d);
    *out = m;
    return true;
}

double number_or(QPDFObjectHandle object, double fallback)
{
    double value = 0;
    if (!object.getValueAsNumber(value) || !std::isfinite(value))
        return fallback;
    return value;
}

bool read_rect(QPDFObjectHandle array, Rect *out)
{
    if (!array.isArray() || array.getArrayNItems() != 4)
        return false;
    double v[4];
    for (int i = 0; i < 4; ++i) {
        if (!array.getArrayItem(i).getValueAsNumber(v[i]) || !std::isfinite(v[i]))
            return false;
    }
    // The two corners may come in either order, so [10 20 0 5] gives left 0, right 10, bottom 5,
    // top 20.
    out->left = std::min(v[0], v[2]);
    out->right = std::max(v[0], v[2]);
    out->bottom = std::min(v[1], v[3]);
    out->top = std::max(v[1], v[3]);
    return true;
}

} // namespace plexa::pdfapi
