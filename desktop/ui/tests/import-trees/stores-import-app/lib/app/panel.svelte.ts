export const PanelStore = {};
