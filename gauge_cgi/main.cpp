// gauge.cgi: draws one UPS gauge as a GIF for the query in QUERY_STRING.
#include <cstdlib>

#include "dispatch.h"

int main()
{
    return serve_request(getenv("QUERY_STRING"));
}
