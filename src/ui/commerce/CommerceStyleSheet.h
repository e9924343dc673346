#pragma once

#include <QString>

namespace TelvoCommerce {

// The one style sheet of the account client. The shell sets it on itself, so
// it reaches every page and dialog below it. Rules key on object names and on
// boolean dynamic properties; a widget whose property changes at run time must
// be re-polished for its rule to apply.
QString commerceStyleSheet();

} // namespace TelvoCommerce
