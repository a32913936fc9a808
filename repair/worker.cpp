#include <cstdlib>

#include "repair/repair.h"

void *repair_worker(void *request)
{
    std::free(request);
    return nullptr;
}
