#pragma once
// A pane's main button, which the "Do It" command triggers in the pane shown.
// Panes adopt it by inheriting it next to their widget base.
class PrimaryAction {
public:
    virtual ~PrimaryAction() = default;
    virtual void performPrimaryAction() = 0;
};
