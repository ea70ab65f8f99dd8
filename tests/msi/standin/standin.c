// Says which program and version it is, so that a test sees which build ran.
#include <stdio.h>

int main(void)
{
    printf("%s %s\n", PROGRAM, VERSION);
    return 0;
}
