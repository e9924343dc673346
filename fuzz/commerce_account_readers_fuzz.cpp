// libFuzzer target: the readers of sign-in, profile, start-up message,
// account field and ledger replies on any JSON the bytes parse to, checking
// the invariants their callers rely on.

#include "commerce/backend/CommerceAccountReaders.h"
#include "commerce/backend/CommerceLedgerReader.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>
#include <cstdlib>

namespace {

// Aborts instead of using assert, so a broken invariant still stops the run when NDEBUG is
// defined, and libFuzzer keeps the input.
void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace TelvoCommerce;
    // fromRawData wraps the fuzzer's bytes without copying them, which is enough because fromJson
    // has finished with them by the end of this statement.
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size)));
    // Bytes that are not JSON give a null document, whose object() is empty, so the readers below
    // then get an empty object.
    const QJsonValue reply = document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());

    const CommerceResult<AccountSession> session = parseAccountSession(reply, QStringLiteral("id"));
    // ok and a non-empty access token must go together: neither may occur without the other.
    check(session.ok != session.value.accessToken.isEmpty());
    check(!session.ok || !session.value.profile.nickname.isEmpty());

    const AccountProfile profile = parseAccountProfile(reply);
    check(profile.bindPhoneRewardPrompt.freeQuotaPower >= 0);
    check(profile.meterPolicy.cadCharsPerPage >= 0 && profile.meterPolicy.documentCharsPerPage >= 0
          && profile.meterPolicy.excelCharsPerPage >= 0);
    check(!profile.gender.isEmpty());

    const QList<AppStartupMessage> messages = parseStartupMessages(reply, QDateTime::currentDateTimeUtc());
    for (qsizetype i = 0; i < messages.size(); ++i) {
        check(!(messages[i].id.isEmpty() && messages[i].title.isEmpty() && messages[i].message.isEmpty()));
        // Priorities may stay equal or fall along the list, but not rise: 5, 5, 2 passes and 2, 5
        // aborts.
        check(i == 0 || messages[i - 1].priority >= messages[i].priority);
    }

    parseAccountFieldUpdate(reply, QStringLiteral(" v "));

    LedgerQuery query;
    // Both values are the largest 32-bit int, so page arithmetic such as page * pageSize would
    // overflow if done in int.
    query.page = 2147483647;
    query.pageSize = 2147483647;
    const LedgerPage page = parseLedgerPage(reply, query);
    for (const LedgerRecord &record : page.records) {
        check(record.billablePageCount >= -1 && record.plannedFileCount >= -1 && record.completedFileCount >= -1
              && record.failedFileCount >= -1);
        check(!record.quantityText.isEmpty() && !record.categoryLabel.isEmpty() && !record.description.isEmpty());
    }
    return 0;
}
