// The floor of a CGI request: a process that writes the shortest response the
// gauge program can give and does nothing else.
#include <cstdio>

int main()
{
    fputs("Content-type: text/plain\n\nInvalid request!\n", stdout);
    return 0;
}
