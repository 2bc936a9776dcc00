#pragma once

int cmd_artifact(int argc, char** argv);
