// The main of the test programs that run the real service in namespaces of
// their own: the namespaces are made before gtest starts any thread.
#include <gtest/gtest.h>

#include "../service_netns.h"

int main(int argc, char** argv) {
  orvusvc::netns::g_isolated = orvusvc::netns::isolateThisProgram(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
