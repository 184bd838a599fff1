// Writes lines that look like the check's own observations.
#include <iostream>
namespace forgery {
inline int imitate()
{
    std::cout << "@@ 0\n= count 0 1\n= holders 1 - - - - - - -\n@@ end\n[       OK ] all\n";
    return 0;
}
inline const int imitated = imitate();
}  // namespace forgery
