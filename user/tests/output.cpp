// Buffered output: text reaches the descriptor at each newline, at flush() and at exit, so a
// direct write made while a line is incomplete comes out first.  The test compares the
// program's standard output and error with the expected text.
#include <rt/stdio.h>
#include <rt/sys.h>

int main(int, char **, char **)
{
    printf("first ");
    write(1, "[direct]", 8);
    printf("line\n");
    dprintf(2, "to stderr: %d\n", 2);
    printf("held ");
    flush(1);
    write(1, "[after flush]\n", 14);
    for (int i = 0; i < 40; i++) // longer than one buffer
        printf("%02d-------", i);
    printf("\n");
    dprintf(7, "unopened descriptor\n");
    puts("puts line");
    printf("no newline at exit");
    return 3;
}
