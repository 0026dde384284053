/*
 * Finds a handle by comparing whole settings one by one; a null from the factory is returned but
 * not kept, so the next call asks again.
 */
#include "app/AccountHandles.h"

namespace talvo {

ISipAccountPtr TAccountHandles::Obtain(const TSettings& settings, const TFactory& factory)
{
    for (const auto& [known, handle] : FItems)
        if (known == settings)
            return handle;
    ISipAccountPtr handle = factory(settings);
    if (handle)
        FItems.emplace_back(settings, handle);
    return handle;
}

} // namespace talvo
