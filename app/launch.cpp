#include "app/app.h"
#include "loadmend.h"

bool selected_device(GtkWidget *, char *)
{
    return false;
}

void on_fix_clicked(GtkButton *, gpointer) {}
