// The interface's texts, in Russian.
export const texts = {
  loading: 'Загрузка…',
  beta: 'Бета',
  navOverview: 'Обзор',
  navContext: 'Контекст',
  navTools: 'Инструменты',
  navMore: 'Дополнительно',
  myDevices: 'Мои устройства',
  thisDevice: 'Это устройство',
  daemonOn: 'Kest на связи',
  daemonOff: 'Kest не запущен',
  daemonHung: 'Служба не отвечает',
  daemonAsking: 'Проверяем службу…',
  account: 'Аккаунт',
  help: 'Помощь',
  theme: 'Тема',
  settings: 'Настройки',
};
