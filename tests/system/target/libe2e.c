/* The library of the boot proof's user program: the marker's words live
 * here alone, so the marker shows that the library loaded whole. */
const char *e2e_marker(void);

const char *e2e_marker(void)
{
    return "LOADMEND-E2E-BOOT-MARKER";
}
