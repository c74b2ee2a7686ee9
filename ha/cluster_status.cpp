// The cluster's status, from whether it runs here and the states of its two
// configured nodes.
#include <ha/ha.h>

int HAGetClusterStatus()
{
    if (HAIsRunning() == 0 || HAIsStackRunning() == 0) {
        return CLUSTER_NOT_RUNNING;
    }
    int first = HAGetNodeState(HA_NODE_HOST0);
    int second = HAGetNodeState(HA_NODE_HOST1);
    // The order of the checks decides mixed pairs: standalone with error counts as not running,
    // because this test comes before the one for errors.
    if (first == HA_NODE_STATE_STANDALONE || second == HA_NODE_STATE_STANDALONE) {
        return CLUSTER_NOT_RUNNING;
    }
    if (first == HA_NODE_STATE_ONLINE && second == HA_NODE_STATE_ONLINE) {
        return CLUSTER_NORMAL;
    }
    if (first == HA_NODE_STATE_ERROR || second == HA_NODE_STATE_ERROR) {
        return CLUSTER_FAILED;
    }
    if ((first == HA_NODE_STATE_NONE && second == HA_NODE_STATE_ONLINE) ||
        (first == HA_NODE_STATE_ONLINE && second == HA_NODE_STATE_NONE)) {
        return CLUSTER_SINGLE;
    }
    // Pairs that matched nothing above end here, for instance HA_NODE_STATE_NONE on both nodes.
    return CLUSTER_DEGRADED;
}

int HAHasPassive()
{
    switch (HAGetClusterStatus()) {
    case CLUSTER_NORMAL:
    case CLUSTER_DEGRADED:
        return 1;
    case CLUSTER_SINGLE:
        return 0;
    // CLUSTER_NOT_RUNNING and CLUSTER_FAILED both give -1, so callers must not treat the result as
    // a plain boolean.
    default:
        return -1;
    }
}
