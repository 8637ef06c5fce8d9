#include "agent/AgentMain.h"

int main(int argc, char** argv) {
    return quendel::agent::AgentMain(argc, argv);
}
