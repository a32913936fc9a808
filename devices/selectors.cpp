#include "app/log.h"
#include "devices/devices.h"
#include "loadmend.h"

bool is_linux_fs(const char *)
{
    return false;
}

void populate_selectors() {}

void on_refresh_clicked(GtkButton *, gpointer) {}
