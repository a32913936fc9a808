/* The user program the installed system's init runs in the boot proof. It
 * prints the boot marker, whose words come from libe2e, with the image it
 * was told it came from, the running kernel and the token of the root it
 * runs on. */
#include <stdio.h>
#include <string.h>
#include <sys/utsname.h>

const char *e2e_marker(void);

int main(int argc, char **argv)
{
    char token[64] = "";
    FILE *f = fopen("/etc/loadmend-e2e-token", "r");
    if (!f || !fgets(token, sizeof token, f))
        return 1;
    fclose(f);
    token[strcspn(token, "\n")] = '\0';
    struct utsname u;
    if (uname(&u) != 0)
        return 1;
    printf("%s image=%s kernel=%s token=%s\n", e2e_marker(), argc > 1 ? argv[1] : "", u.release,
           token);
    return 0;
}
