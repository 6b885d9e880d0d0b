#include "platform/DescribedFailure.h"
#include "platform/StopToken.h"

#include <new>

QString describe(const std::exception_ptr& failure)
{
    const QString unknown = QStringLiteral("Unknown error.");
    if (!failure)
        return unknown;
    try {
        std::rethrow_exception(failure);
    } catch (const DescribedFailure& e) {
        return e.description();
    } catch (const Stopped&) {
        return Stopped::text();
    } catch (const std::bad_alloc&) {
        return QStringLiteral("Not enough memory.");
    } catch (const std::exception& e) {
        const QString words = QString::fromLocal8Bit(e.what()).trimmed();
        return words.isEmpty() ? unknown : words;
    } catch (...) {
    }
    return unknown;
}

QString describedFileName(const std::exception_ptr& failure)
{
    if (!failure)
        return {};
    try {
        std::rethrow_exception(failure);
    } catch (const DescribedFailure& e) {
        return e.fileName();
    } catch (...) {
    }
    return {};
}
